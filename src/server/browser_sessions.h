// Signed-in browsers: the session cookie carries a random id that names an entry here, never
// the access token, so a cookie that leaks (a copied profile, a proxy's log) does not give the
// token away and can be ended on its own. Entries are kept under the SHA-256 of their id, so
// the saved table (the daemon keeps browsers signed in across restarts) holds no usable cookie.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tl::http {

class BrowserSessions {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // As long as the cookie's Max-Age: a week from sign-in at most.
  static constexpr std::chrono::hours kLifetime{24 * 7};
  // A browser that has not been used for a day signs in again.
  static constexpr std::chrono::hours kIdleLimit{24};
  // Browsers one owner keeps signed in at once; another sign-in ends the least recently used.
  static constexpr std::size_t kMaxPerOwner = 32;
  // How stale a saved last use may get before a use asks for a save.
  static constexpr std::chrono::hours kLastUseSaveStep{1};

  // One entry as saved: the id's hash, its owner, and its times in Unix seconds.
  struct Record {
    std::string idHash;
    std::string owner;
    std::int64_t opened = 0;
    std::int64_t lastUse = 0;
  };

  BrowserSessions();
  void setClock(WallClock clock) { now_ = std::move(clock); }
  // Called (outside the lock) after every change worth saving.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  // A new session for `owner` (the credential it signed in with, as a fingerprint): a random id
  // of 64 hexadecimal digits.
  std::string open(std::string_view owner);
  // Whether `id` names a live session of `owner`; its last use becomes now. A session shown
  // under another owner (the credential changed) ends.
  bool use(std::string_view id, std::string_view owner);
  // The owner of the live session `id`, for a server with many owners (the relay broker); its
  // last use becomes now.
  std::optional<std::string> ownerOf(std::string_view id);
  // Ends the session `id`; true when there was one.
  bool close(std::string_view id);
  // Ends every session (the credential changed).
  void closeAll();
  std::size_t size();

  // The live entries, for the store; and the entries a store held (expired ones are dropped,
  // and an owner's beyond the bound).
  std::vector<Record> snapshot();
  void restore(const std::vector<Record>& records);

  // The saved table's format: a JSON array of records, and back (nullopt: not such a value).
  static std::string encode(const std::vector<Record>& records);
  static std::optional<std::vector<Record>> decode(std::string_view text);

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Entry {
    std::string owner;
    TimePoint opened;
    TimePoint lastUse;
    TimePoint savedLastUse;
  };
  bool live(const Entry& e, TimePoint now) const;
  // The owner of the live session `id`, ended when `expected` is given and differs.
  std::optional<std::string> touch(std::string_view id, const std::string_view* expected);
  void changed();

  WallClock now_;
  std::function<void()> onChange_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;  // by the SHA-256 of the id
};

}  // namespace tl::http
