// Keeps the browser session table between runs, so a restart or an upgrade signs no browser
// out: loaded when the server starts and saved on the pool after each change. Where it is kept
// is the server's own: the daemon writes browser-sessions.json in its state directory (mode
// 0600), the relay broker a table of its SQLite store. Either holds hashes of the ids, never an
// id.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/blocking_pool.h"
#include "server/browser_sessions.h"

namespace tl::http {

class BrowserSessionStore {
 public:
  using Records = std::vector<BrowserSessions::Record>;
  // Where the table is kept: read once (nullopt: nothing usable is kept), and written whole
  // (nullopt when written, else why not).
  struct Keeper {
    std::function<std::optional<Records>()> load;
    std::function<std::optional<std::string>(const Records&)> save;
  };
  // The table as a JSON file of mode 0600 at `path`, its folder made (0700) when missing.
  static Keeper jsonFile(std::string path);
  // <state dir>/browser-sessions.json
  static std::string defaultPath();

  BrowserSessionStore(BrowserSessions& sessions, BlockingPool& pool, Keeper keeper);
  ~BrowserSessionStore();
  BrowserSessionStore(const BrowserSessionStore&) = delete;
  BrowserSessionStore& operator=(const BrowserSessionStore&) = delete;

  // Writes the table now (blocking), as the pool's save does; false (and logged) when it could
  // not be written. A sign-in or a logout that must hold after a crash awaits this before it is
  // answered.
  bool saveNow();

 private:
  void scheduleSave();

  BrowserSessions& sessions_;
  BlockingPool& pool_;
  const Keeper keeper_;
  std::atomic<bool> pending_{false};  // a save is queued and has not started
  std::mutex writeMu_;                // one write at a time, of the table as it is then
};

}  // namespace tl::http
