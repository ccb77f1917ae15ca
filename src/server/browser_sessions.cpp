// The session table: ids from the system's random source, kept by their hash, ended by age, by
// idleness, by the owner's bound, by logout, or all at once.
#include "server/browser_sessions.h"

#include <algorithm>
#include <optional>

#include "core/digest.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/random.h"

namespace tl::http {
namespace {

// Drops the fraction of a second, so a session restored from a record can count as up to a second
// older than it was in memory.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnix(std::int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

}  // namespace

BrowserSessions::BrowserSessions() : now_([] { return std::chrono::system_clock::now(); }) {}

// Both limits are strict: a session last used exactly 24 hours ago is already over, even if it was
// opened only two days ago.
bool BrowserSessions::live(const Entry& e, TimePoint now) const {
  return now - e.opened < kLifetime && now - e.lastUse < kIdleLimit;
}

// Call this with mu_ released: the mutex is not recursive, so a callback that takes a snapshot
// would deadlock under it.
void BrowserSessions::changed() {
  if (onChange_) onChange_();
}

std::string BrowserSessions::open(std::string_view owner) {
  std::string id = randomHex(32);
  const auto now = now_();
  {
    std::lock_guard lock(mu_);
    // Expired entries go first, so they neither count towards the owner's bound nor get picked as
    // the least recently used.
    std::erase_if(sessions_, [&](const auto& s) { return !live(s.second, now); });
    std::size_t held = 0;
    auto leastUsed = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.owner != owner) continue;
      ++held;
      if (leastUsed == sessions_.end() || it->second.lastUse < leastUsed->second.lastUse) {
        leastUsed = it;
      }
    }
    // With 32 live sessions one is erased and the new one makes 32 again. Reaching the bound means
    // the loop found an entry, so leastUsed is valid here.
    if (held >= kMaxPerOwner) sessions_.erase(leastUsed);
    sessions_.emplace(sha256Hex(id), Entry{std::string(owner), now, now, now});
  }
  changed();
  return id;
}

bool BrowserSessions::use(std::string_view id, std::string_view owner) {
  return touch(id, &owner).has_value();
}

std::optional<std::string> BrowserSessions::ownerOf(std::string_view id) {
  return touch(id, nullptr);
}

// A null `expected` accepts whichever owner the entry has. An unknown id returns early and asks
// for no save.
std::optional<std::string> BrowserSessions::touch(std::string_view id,
                                                  const std::string_view* expected) {
  if (id.empty()) return std::nullopt;
  const auto now = now_();
  const std::string key = sha256Hex(id);
  std::optional<std::string> owner;
  bool save = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    // The entry is erased while `owner` stays empty, so the caller sees no session and the removal
    // gets saved.
    if (!live(it->second, now) || (expected && it->second.owner != *expected)) {
      sessions_.erase(it);
      save = true;
    } else {
      owner = it->second.owner;
      it->second.lastUse = now;
      // The saved last use follows in steps, not with every request.
      if (now - it->second.savedLastUse >= kLastUseSaveStep) {
        it->second.savedLastUse = now;
        save = true;
      }
    }
  }
  if (save) changed();
  return owner;
}

bool BrowserSessions::close(std::string_view id) {
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    // An expired entry that nothing has swept yet still counts as closed.
    closed = sessions_.erase(sha256Hex(id)) > 0;
  }
  if (closed) changed();
  return closed;
}

void BrowserSessions::closeAll() {
  {
    std::lock_guard lock(mu_);
    sessions_.clear();
  }
  changed();
}

// Can include expired sessions, which stay until a sign-in or their own next use removes them.
std::size_t BrowserSessions::size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::vector<BrowserSessions::Record> BrowserSessions::snapshot() {
  const auto now = now_();
  std::vector<Record> out;
  std::lock_guard lock(mu_);
  for (auto& [hash, e] : sessions_) {
    if (!live(e, now)) continue;
    // Restarts the save step for this entry, whatever change caused the snapshot.
    e.savedLastUse = e.lastUse;
    out.push_back({hash, e.owner, unixSeconds(e.opened), unixSeconds(e.lastUse)});
  }
  // The map has no fixed order; sorting makes equal tables encode to the same text.
  std::sort(out.begin(), out.end(),
            [](const Record& a, const Record& b) { return a.idHash < b.idHash; });
  return out;
}

void BrowserSessions::restore(const std::vector<Record>& records) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::unordered_map<std::string, std::size_t> held;
  for (const auto& r : records) {
    Entry e{r.owner, fromUnix(r.opened), fromUnix(r.lastUse), fromUnix(r.lastUse)};
    // The order of the tests matters: malformed or expired records stop before the count, so they
    // use up none of the owner's 32 places. Beyond those, later records in the list are dropped,
    // however recently used.
    if (r.idHash.size() != 64 || !live(e, now) || ++held[r.owner] > kMaxPerOwner) continue;
    sessions_.emplace(r.idHash, std::move(e));
  }
}

std::string BrowserSessions::encode(const std::vector<Record>& records) {
  json::Writer w;
  w.beginArray();
  for (const auto& r : records) {
    w.beginObject()
        .field("id_sha256", r.idHash)
        .field("owner", r.owner)
        .field("opened", static_cast<long long>(r.opened))
        .field("last_use", static_cast<long long>(r.lastUse))
        .endObject();
  }
  w.endArray();
  return w.take();
}

// One item that is not an object, or that the reader rejects, discards the whole table instead of
// loading part of it.
std::optional<std::vector<BrowserSessions::Record>> BrowserSessions::decode(std::string_view text) {
  json::DecodeError err;
  auto v = json::parseFirst(text, err);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<Record> out;
  for (const auto& item : v->as_array()) {
    if (!item.is_object()) return std::nullopt;
    Record r;
    long long opened = 0, lastUse = 0;
    json::ObjectReader reader(item, "browserSession");
    reader.get("id_sha256", r.idHash)
        .get("owner", r.owner)
        .get("opened", opened)
        .get("last_use", lastUse);
    if (!reader.ok()) return std::nullopt;
    r.opened = opened;
    r.lastUse = lastUse;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tl::http
