// posix_spawn with a pipe, a poll loop bounded by the deadline, and a reap of exactly this pid.
#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/process.h"
#include "core/text.h"
#include "platform/descriptors.h"

extern char** environ;

namespace tl {
namespace {

using Clock = std::chrono::steady_clock;

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attributes {
 public:
  Attributes() { ::posix_spawnattr_init(&a_); }
  ~Attributes() { ::posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// Waits for `pid` until `deadline`; true when it was reaped.
bool reapBy(pid_t pid, Clock::time_point deadline, int& status) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not our child any more: nothing to wait for
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildResult result;
  if (argv.empty()) {
    result.startError = "exec: no command";
    return result;
  }
  auto found = lookPath(argv[0]);
  if (found.error) {
    result.startError = *found.error;
    return result;
  }

  int fds[2];
  if (!platform::closeOnExecPipe(fds)) {
    result.startError = "pipe: " + errnoText(errno);
    return result;
  }
  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), fds[1], 1);
  if (options.mergeStderr) {
    ::posix_spawn_file_actions_adddup2(actions.get(), fds[1], 2);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }
  if (options.cwdFd >= 0) {
    ::posix_spawn_file_actions_addfchdir_np(actions.get(), options.cwdFd);
  } else if (!options.cwd.empty()) {
    ::posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());
  }
  Attributes attrs;
  ::posix_spawnattr_setflags(
      attrs.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(attrs.get(), 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  ::posix_spawnattr_setsigmask(attrs.get(), &none);
  ::posix_spawnattr_setsigdefault(attrs.get(), &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> envp;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, found.path.c_str(), actions.get(), attrs.get(), args.data(),
                          options.env ? envp.data() : environ);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    result.startError = "fork/exec " + found.path + ": " + errnoText(err);
    return result;
  }

  // Large output (a 20 MB diff) fills fixed-size chunks and is joined once at the end: growing
  // one string by doubling would hold up to three times the output for a moment.
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::string> chunks;
  std::size_t kept = 0;
  ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups for both sides; best effort
  const auto deadline = Clock::now() + options.timeLimit;
  int status = 0;
  bool reaped = false;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Woken at least every 50 ms: a helper that inherited the pipe may keep it open after
    // the program itself has ended.
    int n = ::poll(&p, 1, reaped ? 0 : static_cast<int>(std::min<long long>(left.count(), 50)));
    if (n == 0 && reaped) break;  // ended and drained; a helper may still hold the pipe
    if (n < 0 && errno != EINTR) break;
    if (n > 0) {
      ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // end of output (or, once reaped, nothing left)
      std::size_t room = options.outputLimit - std::min(options.outputLimit, kept);
      std::size_t keep = std::min(room, static_cast<std::size_t>(got));
      if (keep < static_cast<std::size_t>(got)) result.truncated = true;
      if (keep > 0) {
        if (chunks.empty() || chunks.back().size() + keep > kChunk) {
          chunks.emplace_back().reserve(std::max(kChunk, keep));
        }
        chunks.back().append(buf, keep);
        kept += keep;
      }
      continue;
    }
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      // What the program wrote just before it ended is still in the pipe.
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      continue;
    }
  }
  ::close(fds[0]);
  if (chunks.size() == 1) {
    result.output = std::move(chunks.front());
  } else {
    result.output.reserve(kept);
    for (auto& c : chunks) {
      result.output.append(c);
      std::string().swap(c);
    }
  }
  if (result.timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  if (!reaped &&
      !reapBy(pid, result.timedOut ? Clock::now() + std::chrono::seconds(5) : deadline, status)) {
    result.timedOut = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reapBy(pid, Clock::now() + std::chrono::seconds(5), status);
  }
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace tl
