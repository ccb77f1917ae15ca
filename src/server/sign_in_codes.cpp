/*
 * Keeps outstanding sign-in codes in a queue ordered by issue time and lets each be redeemed at
 * most once. A code is issued first and its page attached afterwards, so it may expire or be
 * pushed out in between. Methods that drop codes collect their pages under the mutex and pass them
 * to the retire callback after unlocking, so the callback can take its time or call back into this
 * object without a deadlock.
 */
#include "server/sign_in_codes.h"

#include <algorithm>

#include "core/random.h"
#include "server/auth.h"

namespace tl::http {

SignInCodes::SignInCodes() : now_([] { return std::chrono::steady_clock::now(); }) {}

void SignInCodes::dropExpired(std::chrono::steady_clock::time_point now,
                              std::vector<std::string>& pages) {
  // The oldest code is in front, so the loop can stop at the first live one. At exactly 60 seconds
  // a code has expired.
  while (!codes_.empty() && now - codes_.front().at >= kLifetime) {
    if (!codes_.front().page.empty()) pages.push_back(std::move(codes_.front().page));
    codes_.pop_front();
  }
}

void SignInCodes::retire(std::vector<std::string>& pages) {
  if (!onRetire_) return;
  for (auto& p : pages) onRetire_(std::move(p));
}

std::string SignInCodes::issue() {
  std::string code = randomHex(32);
  std::vector<std::string> pages;
  {
    std::lock_guard lock(mu_);
    dropExpired(now_(), pages);
    if (codes_.size() >= kMaxCodes) {
      if (!codes_.front().page.empty()) pages.push_back(std::move(codes_.front().page));
      codes_.pop_front();
    }
    codes_.push_back({code, now_(), {}});
  }
  retire(pages);
  return code;
}

void SignInCodes::attachPage(std::string_view code, std::string page) {
  {
    std::lock_guard lock(mu_);
    for (auto& i : codes_) {
      if (i.code == code) {
        i.page = std::move(page);
        return;
      }
    }
  }
  // The code went while its page was written.
  std::vector<std::string> pages{std::move(page)};
  // No code is left whose expiry would retire this page later.
  retire(pages);
}

bool SignInCodes::redeem(std::string_view code) {
  if (code.empty()) return false;
  std::vector<std::string> pages;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    // Runs before the search, so an expired code cannot match even if no sweep has run.
    dropExpired(now_(), pages);
    auto it = std::find_if(codes_.begin(), codes_.end(),
                           [&](const Issued& i) { return constantTimeEquals(i.code, code); });
    if (it != codes_.end()) {
      found = true;
      if (!it->page.empty()) pages.push_back(std::move(it->page));
      codes_.erase(it);
    }
  }
  retire(pages);
  return found;
}

void SignInCodes::sweep() {
  std::vector<std::string> pages;
  {
    std::lock_guard lock(mu_);
    dropExpired(now_(), pages);
  }
  retire(pages);
}

}  // namespace tl::http
