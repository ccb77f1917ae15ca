// The sign-in failure window: five failures a minute per address, then a lock-out. Bounded in
// addresses, swept as it is used, and logged without holding its lock.
#include "core/log.h"
#include "server/auth.h"

namespace tl::http {
namespace {

// The failure window's key for an address: values longer than any address are cut.
std::string_view windowKey(std::string_view address) {
  return address.substr(0, Guards::kMaxAddressKey);
}

}  // namespace

void Guards::forgetFailures(FailureList::iterator entry) {
  loginFailures.erase(entry->address);
  failureOrder.erase(entry);
}

void Guards::sweepFailures(TimePoint now) {
  if (lastSweep != TimePoint{} && now - lastSweep < kSweepInterval) return;
  lastSweep = now;
  while (!failureOrder.empty() && now - failureOrder.front().times.back() >= kFailureWindow) {
    forgetFailures(failureOrder.begin());
  }
}

bool Guards::checkLoginRateLimit(const std::string& address) {
  std::lock_guard lock(loginFailMu);
  auto now = now_();
  std::size_t kept = 0;
  if (auto it = loginFailures.find(windowKey(address)); it != loginFailures.end()) {
    auto& times = it->second->times;
    auto firstKept = times.begin();
    while (firstKept != times.end() && now - *firstKept >= kFailureWindow) ++firstKept;
    times.erase(times.begin(), firstKept);
    kept = times.size();
    if (times.empty()) forgetFailures(it->second);
  }
  sweepFailures(now);
  return kept < kMaxFailures;
}

void Guards::recordLoginFailure(const std::string& address) {
  std::size_t attempts = 0;
  {
    std::lock_guard lock(loginFailMu);
    auto key = windowKey(address);
    FailureList::iterator entry;
    if (auto it = loginFailures.find(key); it != loginFailures.end()) {
      entry = it->second;
      failureOrder.splice(failureOrder.end(), failureOrder, entry);  // now the latest failure
    } else {
      if (loginFailures.size() >= kMaxFailureEntries) forgetFailures(failureOrder.begin());
      entry = failureOrder.insert(failureOrder.end(), FailureEntry{std::string(key), {}});
      loginFailures.emplace(entry->address, entry);
    }
    entry->times.push_back(now_());
    attempts = entry->times.size();
  }
  // Written outside the lock: other requests' checks never wait on the log.
  logLine("[AUDIT] Authentication failed for IP " + logValue(address) + " (attempt #" +
          std::to_string(attempts) + ")");
}

void Guards::recordLoginSuccess(const std::string& address) {
  {
    std::lock_guard lock(loginFailMu);
    if (auto it = loginFailures.find(windowKey(address)); it != loginFailures.end()) {
      forgetFailures(it->second);
    }
  }
  logLine("[AUDIT] Authentication successful from IP " + logValue(address));
}

void Guards::logRefused(std::string_view kind, const std::string& address, std::string line) {
  if (auto written = refusedLog_.admit(kind, windowKey(address), std::move(line), now_())) {
    logLine(*written);
  }
}

std::size_t Guards::failureWindowSize() {
  std::lock_guard lock(loginFailMu);
  return loginFailures.size();
}

}  // namespace tl::http
