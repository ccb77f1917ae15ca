// The session table: ids from the system's random source, ended by age, by idleness, by the
// owner's bound, by logout, or all at once.
#include "server/browser_sessions.h"

#include <algorithm>

#include "core/random.h"

namespace tl::http {

BrowserSessions::BrowserSessions() : now_([] { return std::chrono::steady_clock::now(); }) {}

bool BrowserSessions::live(const Entry& e, TimePoint now) const {
  return now - e.opened < kLifetime && now - e.lastUse < kIdleLimit;
}

std::string BrowserSessions::open(std::string_view owner) {
  std::string id = randomHex(32);
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& s) { return !live(s.second, now); });
  std::size_t held = 0;
  auto leastUsed = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.owner != owner) continue;
    ++held;
    if (leastUsed == sessions_.end() || it->second.lastUse < leastUsed->second.lastUse) {
      leastUsed = it;
    }
  }
  if (held >= kMaxPerOwner) sessions_.erase(leastUsed);
  sessions_.emplace(id, Entry{std::string(owner), now, now});
  return id;
}

bool BrowserSessions::use(std::string_view id, std::string_view owner) {
  if (id.empty()) return false;
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return false;
  if (!live(it->second, now) || it->second.owner != owner) {
    sessions_.erase(it);
    return false;
  }
  it->second.lastUse = now;
  return true;
}

bool BrowserSessions::close(std::string_view id) {
  std::lock_guard lock(mu_);
  return sessions_.erase(std::string(id)) > 0;
}

void BrowserSessions::closeAll() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

std::size_t BrowserSessions::size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace tl::http
