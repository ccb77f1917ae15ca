// The browser session table on disk (browser-sessions.json in the state directory, mode 0600):
// loaded when the daemon starts and saved on the pool after each change, so a restart or an
// upgrade of the daemon signs no browser out. The file holds hashes of the ids, never an id.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "server/blocking_pool.h"
#include "server/browser_sessions.h"

namespace tl::http {

class BrowserSessionStore {
 public:
  BrowserSessionStore(BrowserSessions& sessions, BlockingPool& pool, std::string path);
  ~BrowserSessionStore();
  BrowserSessionStore(const BrowserSessionStore&) = delete;
  BrowserSessionStore& operator=(const BrowserSessionStore&) = delete;

  // <state dir>/browser-sessions.json
  static std::string defaultPath();

  // Writes the table now (blocking); the pool's save does the same.
  void saveNow();

 private:
  void scheduleSave();

  BrowserSessions& sessions_;
  BlockingPool& pool_;
  const std::string path_;
  std::atomic<bool> pending_{false};  // a save is queued and has not started
  std::mutex writeMu_;                // one write of the file at a time
};

}  // namespace tl::http
