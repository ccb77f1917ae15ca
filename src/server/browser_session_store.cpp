// Load once, then coalesced saves: changes that come while a save is queued ride along with it.
#include "server/browser_session_store.h"

#include <filesystem>

#include "core/fs.h"
#include "core/log.h"

namespace tl::http {

BrowserSessionStore::Keeper BrowserSessionStore::jsonFile(std::string path) {
  Keeper keeper;
  keeper.load = [path]() -> std::optional<Records> {
    auto text = readFile(path);
    // A table that does not parse signs browsers out, nothing more: it holds no secret.
    if (!text) return std::nullopt;
    return BrowserSessions::decode(*text);
  };
  keeper.save = [path](const Records& records) {
    makeDirs(std::filesystem::path(path).parent_path().string(), 0700);
    return atomicWriteFile(path, BrowserSessions::encode(records), 0600);
  };
  return keeper;
}

std::string BrowserSessionStore::defaultPath() {
  return stateDir() + "/browser-sessions.json";
}

BrowserSessionStore::BrowserSessionStore(BrowserSessions& sessions, BlockingPool& pool,
                                         Keeper keeper)
    : sessions_(sessions), pool_(pool), keeper_(std::move(keeper)) {
  if (auto records = keeper_.load()) sessions_.restore(*records);
  sessions_.setOnChange([this] { scheduleSave(); });
}

BrowserSessionStore::~BrowserSessionStore() {
  sessions_.setOnChange(nullptr);
}

void BrowserSessionStore::scheduleSave() {
  if (pending_.exchange(true)) return;
  pool_.post([this] {
    pending_ = false;
    saveNow();
  });
}

bool BrowserSessionStore::saveNow() {
  // The snapshot is taken under the write lock, so the last write is of the newest table.
  std::lock_guard lock(writeMu_);
  if (auto err = keeper_.save(sessions_.snapshot())) {
    logLine("Could not write the browser sessions: " + logValue(*err));
    return false;
  }
  return true;
}

}  // namespace tl::http
