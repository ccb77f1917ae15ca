// The registry file of sessions whose programs run under holders (sessions.json, mode 0600): what
// a new daemon needs to find them again. It holds no secret, only what the session list shows
// plus the holder's socket, the boot the session was started in and a one-way verifier of its
// hook secret. A writer thread saves it atomically after changes, so neither the I/O thread nor
// a request waits on the disk.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json_store.h"
#include "models/agent_state.h"

namespace tl::pty {

struct RegistryEntry {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  bool hasArgs = false;
  std::string cwd;
  std::string role;
  std::string taskId;
  long long createdAt = 0;  // Unix seconds
  AgentState state = AgentState::Running;
  std::string stateDetail;
  std::string socket;          // the holder's
  int pid = 0;                 // the program's
  std::string bootId;          // the boot it was started in; after another, the holder is gone
  std::string conversationId;  // a Claude session's, for `claude --resume`
  // The SHA-256 of the session's hook secret: enough to recognise the secret, useless for
  // making it. Empty for sessions without hooks and in records of older daemons.
  std::string hookVerifier;
};

// An identifier of the running boot: differs after every restart of the machine.
std::string currentBootId();

class SessionRegistry {
 public:
  explicit SessionRegistry(std::string path);
  ~SessionRegistry();  // writes what is pending
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // The entries on disk (an unreadable file is set aside, as the stores do); they become the
  // registry's content.
  std::vector<RegistryEntry> load();
  // Adds or replaces an entry and writes the file before returning (blocks on the disk).
  void put(RegistryEntry entry);
  void setState(const std::string& id, AgentState state, const std::string& detail);
  void remove(const std::string& id);
  // A session's last stored screen (a snapshot that redraws it), kept on disk beside the
  // registry (screens/<id>, 0600) so that a session ended by a reboot still shows it. Written by
  // the writer thread; read at start.
  void putScreen(const std::string& id, std::string snapshot);
  std::optional<std::string> screen(const std::string& id) const;
  // Writes now, on the caller's thread, whatever is pending (for a daemon about to exit).
  void flush();

 private:
  void writerLoop();
  std::string text();  // caller holds mu_
  void writeScreens();
  std::string screenPath(const std::string& id) const;

  JsonStoreFile file_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, RegistryEntry> entries_;
  std::map<std::string, std::string> screens_;  // waiting to be written
  std::set<std::string> screensGone_;           // to be removed
  bool dirty_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tl::pty
