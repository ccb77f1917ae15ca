// The registry's JSON form and its writer thread.
#include "pty/session_registry.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>

#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/time.h>
#endif

namespace tl::pty {
namespace {

// Changes that come in a burst (twenty sessions started together) are written once.
constexpr auto kWriteDelay = std::chrono::milliseconds(50);

// The reverse of jsonName, found by trying the four states in turn; a name that fits none of them
// gives nullopt, and the caller picks the fallback.
std::optional<AgentState> stateNamed(std::string_view name) {
  for (auto s :
       {AgentState::Running, AgentState::WaitingApproval, AgentState::Error, AgentState::Done}) {
    if (jsonName(s) == name) return s;
  }
  return std::nullopt;
}

// All or nothing: text that is not an object with a "sessions" array, or a single entry that does
// not read, gives nullopt for the whole list, so load() never takes up part of a registry.
std::optional<std::vector<RegistryEntry>> decode(std::string_view text) {
  json::DecodeError err;
  auto v = json::parseFirst(text, err);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* list = v->as_object().if_contains("sessions");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<RegistryEntry> out;
  for (const auto& item : list->as_array()) {
    RegistryEntry e;
    std::string state;
    json::ObjectReader r(item, "session");
    r.get("id", e.id)
        .get("name", e.name)
        .get("command", e.command)
        .get("args", e.args, e.hasArgs)
        .get("cwd", e.cwd)
        .get("role", e.role)
        .get("task_id", e.taskId)
        .get("created_at", e.createdAt)
        .get("state", state)
        .get("state_detail", e.stateDetail)
        .get("socket", e.socket)
        .get("pid", e.pid)
        .get("boot_id", e.bootId)
        .get("conversation_id", e.conversationId)
        .get("hook_verifier", e.hookVerifier);
    // An entry needs an ID, since it is the key in entries_ and the name of the session's screen
    // file.
    if (!r.ok() || e.id.empty()) return std::nullopt;
    // An unknown state name does not reject the entry: it is read as Running.
    e.state = stateNamed(state).value_or(AgentState::Running);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// A text that differs from one boot to the next: the boot time in seconds on macOS, the kernel's
// boot_id on Linux. Empty when the system does not tell it.
std::string currentBootId() {
#if defined(__APPLE__)
  struct timeval tv {};
  std::size_t len = sizeof tv;
  int mib[2] = {CTL_KERN, KERN_BOOTTIME};
  if (::sysctl(mib, 2, &tv, &len, nullptr, 0) == 0) return std::to_string(tv.tv_sec);
  return {};
#else
  return trimSpace(readFile("/proc/sys/kernel/random/boot_id").value_or(""));
#endif
}

// The writer thread may enter writerLoop() at once, so the members it uses must be constructed
// before writer_.
SessionRegistry::SessionRegistry(std::string path)
    : file_(std::move(path)), writer_([this] { writerLoop(); }) {}

// The loop leaves on stopping_ without writing, so the flush after the join saves what was still
// waiting, with the writer thread no longer running beside it.
SessionRegistry::~SessionRegistry() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  flush();
}

std::vector<RegistryEntry> SessionRegistry::load() {
  auto content = file_.loadOrSetAside([](std::string_view t) { return decode(t).has_value(); });
  std::vector<RegistryEntry> out;
  // The check passed to loadOrSetAside has already decoded this same content, so the optional
  // holds a value here.
  if (content) out = *decode(*content);
  std::lock_guard lock(mu_);
  entries_.clear();
  for (const auto& e : out) entries_[e.id] = e;
  return out;
}

void SessionRegistry::put(RegistryEntry entry) {
  {
    std::lock_guard lock(mu_);
    entries_[entry.id] = std::move(entry);
    dirty_ = true;
  }
  // On disk before the session is reported started: a daemon killed a moment later must not
  // leave a program running that no later daemon knows of.
  flush();
}

void SessionRegistry::setState(const std::string& id, AgentState state, const std::string& detail) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    // A repeated report of the same state and detail costs no write.
    if (it == entries_.end() || (it->second.state == state && it->second.stateDetail == detail)) {
      return;
    }
    it->second.state = state;
    it->second.stateDetail = detail;
    dirty_ = true;
  }
  wake_.notify_all();
}

// With the registry at "/a/b/reg.json", ID "s1" gives "/a/b/screens/s1"; a path without a slash
// gives "./screens/s1".
std::string SessionRegistry::screenPath(const std::string& id) const {
  const std::string& path = file_.path();
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/screens/" + id;
}

void SessionRegistry::putScreen(const std::string& id, std::string snapshot) {
  {
    std::lock_guard lock(mu_);
    // A snapshot may arrive after its session was removed; keeping it would bring back a file that
    // nothing deletes again.
    if (!entries_.contains(id)) return;
    screens_[id] = std::move(snapshot);
    // writeScreens() deletes after it writes, so a removal still queued for this ID would take the
    // new snapshot with it.
    screensGone_.erase(id);
    dirty_ = true;
  }
  wake_.notify_all();
}

// Reads only the disk: a snapshot still queued in screens_ is not seen until a flush has written
// it.
std::optional<std::string> SessionRegistry::screen(const std::string& id) const {
  return readFile(screenPath(id));
}

void SessionRegistry::writeScreens() {
  std::map<std::string, std::string> screens;
  std::set<std::string> gone;
  {
    // Both queues are taken by swap, so the file work below runs without mu_ and holds up no
    // caller.
    std::lock_guard lock(mu_);
    screens.swap(screens_);
    gone.swap(screensGone_);
  }
  if (screens.empty() && gone.empty()) return;
  const std::string dir = screenPath("");
  // screenPath("") ends in a slash, which is cut off here.
  makeDirs(dir.substr(0, dir.size() - 1), 0700);
  for (const auto& [id, snapshot] : screens) {
    if (auto err = atomicWriteFile(screenPath(id), snapshot, 0600)) {
      logLine("Could not write a session's screen: " + logValue(*err));
    }
  }
  for (const auto& id : gone) ::unlink(screenPath(id).c_str());
}

void SessionRegistry::remove(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    screens_.erase(id);
    screensGone_.insert(id);
    if (entries_.erase(id) == 0) return;
    dirty_ = true;
  }
  wake_.notify_all();
}

// Reads entries_ without locking, so the caller must hold mu_.
std::string SessionRegistry::text() {
  json::Writer w;
  w.beginObject().key("sessions").beginArray();
  for (const auto& [id, e] : entries_) {
    w.beginObject()
        .field("id", e.id)
        .field("name", e.name)
        .field("command", e.command)
        .key("args")
        .stringList(e.args, e.hasArgs)
        .field("cwd", e.cwd)
        .field("role", e.role)
        .field("task_id", e.taskId)
        .field("created_at", e.createdAt)
        .field("state", jsonName(e.state))
        .field("state_detail", e.stateDetail)
        .field("socket", e.socket)
        .field("pid", e.pid)
        .field("boot_id", e.bootId)
        .field("conversation_id", e.conversationId)
        .field("hook_verifier", e.hookVerifier)
        .endObject();
  }
  w.endArray().endObject();
  return storeText(w.str());
}

void SessionRegistry::flush() {
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return;
    // Cleared before the writing starts: a change made meanwhile sets it again and gets a flush of
    // its own.
    dirty_ = false;
  }
  writeScreens();
  // The content is taken inside the save, so a later save never writes older content.
  if (auto err = file_.save([this] {
        std::lock_guard lock(mu_);
        return text();
      })) {
    logLine("Could not write the session registry: " + logValue(*err));
  }
}

void SessionRegistry::writerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The predicate also catches a change made while the lock was released for the last flush,
    // whose notification found nobody waiting.
    wake_.wait(lock, [this] { return dirty_ || stopping_; });
    if (stopping_) break;
    // Released for the delay so that the rest of a burst can get in. If put() flushes meanwhile,
    // dirty_ is clear again and the flush here returns at once.
    lock.unlock();
    std::this_thread::sleep_for(kWriteDelay);
    flush();
    lock.lock();
  }
}

}  // namespace tl::pty
