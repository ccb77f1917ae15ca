// The guard and its link: plain POSIX, so the same code runs wherever the guard is needed.
#include "platform/agent_guard.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/descriptors.h"
#include "platform/helper_process.h"
#include "platform/process_table.h"

extern char** environ;

namespace tl::platform {
namespace {

// Applies one record ("+SID" or "-SID") to `held`; anything else is ignored.
void applyRecord(std::string_view record, std::set<int>& held) {
  if (record.size() < 2 || (record[0] != '+' && record[0] != '-')) return;
  int sid = 0;
  auto [end, ec] = std::from_chars(record.data() + 1, record.data() + record.size(), sid);
  if (ec != std::errc{} || end != record.data() + record.size() || sid <= 1) return;
  if (record[0] == '-') {
    held.erase(sid);
  } else if (held.size() < kAgentGuardSessionLimit) {
    held.insert(sid);
  }
}

void endSessions(const std::set<int>& held) {
  if (held.empty()) return;
  for (int sid : held) ::kill(-sid, SIGKILL);
  // Jobs a shell put in groups of their own are still in the session.
  for (int pid : processesInSessions(held)) ::kill(pid, SIGKILL);
}

// A guard that has died is an error to send to, never a SIGPIPE.
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int runAgentGuard(int recordsFd) {
  // A session of its own: the terminal's Ctrl-C and hang-up are the daemon's to handle.
  ::setsid();
  std::set<int> held;
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(recordsFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      applyRecord(std::string_view(pending).substr(start, nl - start), held);
    }
    pending.erase(0, start);
    if (pending.size() > 64) pending.clear();  // no record is this long
  }
  endSessions(held);
  return 0;
}

AgentGuardLink::AgentGuardLink(std::string executable) : executable_(std::move(executable)) {}

AgentGuardLink::~AgentGuardLink() {
  if (fd_ >= 0) ::close(fd_);
}

bool AgentGuardLink::add(int sid) {
  std::lock_guard lock(mu_);
  if (held_.size() >= kAgentGuardSessionLimit) return false;
  held_.insert(sid);
  return send('+', sid);
}

bool AgentGuardLink::remove(int sid) {
  std::lock_guard lock(mu_);
  if (held_.erase(sid) == 0) return true;
  return send('-', sid);
}

pid_t AgentGuardLink::guardPid() {
  std::lock_guard lock(mu_);
  return pid_;
}

bool AgentGuardLink::send(char op, int sid) {
  const std::string record = op + std::to_string(sid) + "\n";
  if (fd_ >= 0 && writeAll(fd_, record)) return true;
  // No guard yet, or it has died: a new one is told every session held.
  dropGuard();
  if (!startGuard()) return false;
  std::string all;
  for (int held : held_) all += "+" + std::to_string(held) + "\n";
  return writeAll(fd_, all);
}

bool AgentGuardLink::startGuard() {
  int fds[2];
  if (!closeOnExecSocketPair(fds)) return false;
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  ::setsockopt(fds[1], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  std::string command(kAgentGuardCommand);
  std::vector<char*> argv = {const_cast<char*>(executable_.c_str()), command.data(), nullptr};
  pid_t pid = -1;
  const int err = spawnHelper(executable_.c_str(), argv.data(), environ, fds[0],
                              {SIGPIPE, SIGINT, SIGTERM, SIGHUP}, &pid);
  ::close(fds[0]);
  if (err != 0) {
    ::close(fds[1]);
    return false;
  }
  fd_ = fds[1];
  pid_ = pid;
  return true;
}

void AgentGuardLink::dropGuard() {
  // Killed before its socket closes, a guard still alive ends no session on the way out.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tl::platform
