// Load once, then coalesced saves: changes that come while a save is queued ride along with it.
#include "server/browser_session_store.h"

#include "core/fs.h"
#include "core/log.h"

namespace tl::http {

BrowserSessionStore::BrowserSessionStore(BrowserSessions& sessions, BlockingPool& pool,
                                         std::string path)
    : sessions_(sessions), pool_(pool), path_(std::move(path)) {
  if (auto text = readFile(path_)) {
    // A table that does not parse signs browsers out, nothing more: it holds no secret.
    if (auto records = BrowserSessions::decode(*text)) sessions_.restore(*records);
  }
  sessions_.setOnChange([this] { scheduleSave(); });
}

BrowserSessionStore::~BrowserSessionStore() {
  sessions_.setOnChange(nullptr);
}

std::string BrowserSessionStore::defaultPath() {
  return stateDir() + "/browser-sessions.json";
}

void BrowserSessionStore::scheduleSave() {
  if (pending_.exchange(true)) return;
  pool_.post([this] {
    pending_ = false;
    saveNow();
  });
}

void BrowserSessionStore::saveNow() {
  std::lock_guard lock(writeMu_);
  std::string text = BrowserSessions::encode(sessions_.snapshot());
  makeDirs(stateDir(), 0700);
  if (auto err = atomicWriteFile(path_, text, 0600)) {
    logLine("Could not write the browser sessions: " + logValue(*err));
  }
}

}  // namespace tl::http
