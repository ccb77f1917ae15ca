// Signed-in browsers: the session cookie carries a random id that names an entry here, never
// the access token, so a cookie that leaks (a copied profile, a proxy's log) does not give the
// token away and can be ended on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tl::http {

class BrowserSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // As long as the cookie's Max-Age: a week from sign-in at most.
  static constexpr std::chrono::hours kLifetime{24 * 7};
  // A browser that has not been used for a day signs in again.
  static constexpr std::chrono::hours kIdleLimit{24};
  // Browsers one owner keeps signed in at once; another sign-in ends the least recently used.
  static constexpr std::size_t kMaxPerOwner = 32;

  BrowserSessions();
  void setClock(Clock clock) { now_ = std::move(clock); }

  // A new session for `owner` (the credential it signed in with, as a fingerprint): a random id
  // of 64 hexadecimal digits.
  std::string open(std::string_view owner);
  // Whether `id` names a live session of `owner`; its last use becomes now.
  bool use(std::string_view id, std::string_view owner);
  // Ends the session `id`; true when there was one.
  bool close(std::string_view id);
  // Ends every session (the credential changed).
  void closeAll();
  std::size_t size();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    std::string owner;
    TimePoint opened;
    TimePoint lastUse;
  };
  bool live(const Entry& e, TimePoint now) const;

  Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;
};

}  // namespace tl::http
