// A guard process for systems where a child cannot ask the kernel to end it with its parent:
// it outlives the agents' parent (a session holder, or the daemon for a session it runs itself)
// only to end the agents' terminal sessions. The parent tells it of each session over a socket
// ("+SID\n" when an agent starts, "-SID\n" once it is reaped). The socket closes when the parent
// ends, however it ends; the guard then kills every process of the sessions it still holds, and
// exits.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tl::platform {

// The hidden command that runs the guard: `tide-loom agent-guard`, records on standard input
// (a pipe does as well as the socket its parent uses).
inline constexpr std::string_view kAgentGuardCommand = "agent-guard";
// Sessions a guard holds at most; the daemon runs far fewer agents than this.
inline constexpr std::size_t kAgentGuardSessionLimit = 4096;

// The guard's own loop: reads records from `recordsFd` until it closes, then ends the sessions
// still held. Returns the process's exit status.
int runAgentGuard(int recordsFd);

// The parent's end of the socket. The guard starts with the first session; one that has died is
// started again with every session held.
class AgentGuardLink {
 public:
  explicit AgentGuardLink(std::string executable);
  // Closing the socket asks the guard to end the sessions still held.
  ~AgentGuardLink();
  AgentGuardLink(const AgentGuardLink&) = delete;
  AgentGuardLink& operator=(const AgentGuardLink&) = delete;

  // False when no guard could be started or told.
  bool add(int sid);
  bool remove(int sid);
  // The guard's process, -1 before the first session.
  pid_t guardPid();

 private:
  bool send(char op, int sid);
  bool startGuard();
  void dropGuard();

  std::mutex mu_;
  const std::string executable_;
  std::set<int> held_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace tl::platform
