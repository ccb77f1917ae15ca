#include "server/sign_in_codes.h"

#include <algorithm>

#include "core/random.h"
#include "server/auth.h"

namespace tl::http {

SignInCodes::SignInCodes() : now_([] { return std::chrono::steady_clock::now(); }) {}

std::string SignInCodes::issue() {
  std::string code = randomHex(32);
  std::lock_guard lock(mu_);
  if (codes_.size() >= kMaxCodes) codes_.pop_front();
  codes_.push_back({code, now_()});
  return code;
}

bool SignInCodes::redeem(std::string_view code) {
  if (code.empty()) return false;
  const auto now = now_();
  std::lock_guard lock(mu_);
  while (!codes_.empty() && now - codes_.front().at >= kLifetime) codes_.pop_front();
  auto it = std::find_if(codes_.begin(), codes_.end(),
                         [&](const Issued& i) { return constantTimeEquals(i.code, code); });
  if (it == codes_.end()) return false;
  codes_.erase(it);
  return true;
}

}  // namespace tl::http
