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
#include <vector>

namespace tl::http {

class SignInCodes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{60};
  // Codes held at once; issuing another lets the oldest go.
  static constexpr std::size_t kMaxCodes = 32;

  SignInCodes();
  void setClock(Clock clock) { now_ = std::move(clock); }

  // Called, outside the lock, with the page of every code that goes (used, expired, or making
  // room), so the page can be removed.
  using Retire = std::function<void(std::string page)>;
  void setOnRetire(Retire retire) { onRetire_ = std::move(retire); }

  // A new code (64 hexadecimal digits).
  std::string issue();
  // Records the page that carries `code`.
  void attachPage(std::string_view code, std::string page);
  // True once for a code issued less than kLifetime ago; the code is gone afterwards.
  bool redeem(std::string_view code);
  // Lets expired codes go.
  void sweep();

 private:
  struct Issued {
    std::string code;
    std::chrono::steady_clock::time_point at;
    std::string page;  // empty: none
  };
  // Expired codes leave `codes_`; their pages are added to `pages`.
  void dropExpired(std::chrono::steady_clock::time_point now, std::vector<std::string>& pages);
  void retire(std::vector<std::string>& pages);

  Clock now_;
  Retire onRetire_;
  std::mutex mu_;
  std::deque<Issued> codes_;  // oldest first
};

}  // namespace tl::http
