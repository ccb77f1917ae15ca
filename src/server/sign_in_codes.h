// One-time sign-in codes: what a browser opener is handed instead of the access token, which
// would show in the process list while the opener runs. A code is random, is good for one page
// load within a minute, and is exchanged there for the session cookie.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tl::http {

class SignInCodes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{60};
  // Codes held at once; issuing another lets the oldest go.
  static constexpr std::size_t kMaxCodes = 32;

  SignInCodes();
  void setClock(Clock clock) { now_ = std::move(clock); }

  // A new code (64 hexadecimal digits).
  std::string issue();
  // True once for a code issued less than kLifetime ago; the code is gone afterwards.
  bool redeem(std::string_view code);

 private:
  struct Issued {
    std::string code;
    std::chrono::steady_clock::time_point at;
  };
  Clock now_;
  std::mutex mu_;
  std::deque<Issued> codes_;  // oldest first
};

}  // namespace tl::http
