// The agent hook channel: a Unix socket in the state directory that `tide-loom hook <event>`,
// run by an agent CLI's hooks, talks to. Each session of a CLI with hooks gets its own secret
// (in its environment only; the daemon keeps only its SHA-256, which the session registry stores,
// so a later daemon still accepts that session's hooks) and settings; what a hook reports (an
// approval asked, a turn finished, the CLI's conversation id) reaches the session, and an approval
// the hook waits on is answered through the hook's decision, so nothing is typed.
#pragma once

#include <memory>
#include <string>

#include "pty/manager.h"
#include "server/services.h"

namespace tl {

class AgentHooks {
 public:
  explicit AgentHooks(Services& services);
  ~AgentHooks();
  AgentHooks(const AgentHooks&) = delete;
  AgentHooks& operator=(const AgentHooks&) = delete;

  // Listens on the socket; false (logged) when it cannot, and sessions then start without
  // hooks, read from their screens only.
  bool start();
  // The channel of a new session of `profile` (for the registry's channel provider).
  pty::ChannelSetup setupFor(const std::string& sessionId, const pty::AgentProfile& profile);
  // For the registry's channel restorer. restore: accepts again the hooks of a running session
  // an earlier daemon set up, by the verifier setupFor gave it then (none: its hooks stay
  // refused, and its files go when it ends). release: removes the files of a session found
  // ended.
  void restore(const std::string& sessionId, const pty::AgentProfile& profile,
               const std::string& verifier);
  void release(const std::string& sessionId);
  // Removes the socket's file (the daemon is ending); hooks then find no daemon.
  void removeSocket();
  // The session has ended: its secret is no longer accepted, its files are removed.
  void forget(const std::string& sessionId);

  struct Shared;

 private:
  Services& services_;
  std::shared_ptr<Shared> shared_;
  pty::ObserverHandle ended_;
};

}  // namespace tl
