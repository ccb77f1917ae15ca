// Program lookup, agent environment and forkpty. Everything the child needs is prepared before
// the fork: in the child of a threaded process only async-signal-safe calls are allowed.
#include "pty/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "platform/descriptors.h"
#include "platform/directory_beneath.h"
#include "platform/parent_death.h"

namespace tl::pty {
namespace {

// An entry without '=' comes back whole, since substr accepts the npos that find returns.
std::string_view nameOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// The parent reads one int from the pipe, so errno travels as raw bytes. _exit skips the exit
// handlers and stdio buffers inherited from the parent, which would otherwise run or be flushed a
// second time.
[[noreturn]] void failChild(int errFd, int err) {
  while (::write(errFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Spares `keep` by closing the ranges on either side of it: keep 7 closes 3 to 6, then 8 upwards.
// With keep 3 the lower range would be empty, so it is skipped. If the system call is missing or
// fails, the loop closes descriptors one by one below maxFd.
void closeDescriptorsFrom3(int keep, int maxFd) {
#ifdef SYS_close_range
  bool ok = keep <= 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
  if (ok && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay
  int cwdFd;        // -1: none; else entered instead of `cwd`
  int errFd;
  int maxFd;
  const sigset_t* emptyMask;
  pid_t parent;
};

[[noreturn]] void execChild(const ChildPlan& p) {
  // The program ends with its parent however the parent ends: the session's holder, or the
  // daemon itself for a session run without one.
  if (!platform::endWithParent(p.parent)) ::_exit(127);
  ::sigprocmask(SIG_SETMASK, p.emptyMask, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP, SIGQUIT})
    ::sigaction(sig, &dfl, nullptr);
  // The folder is entered by its descriptor, before that descriptor is closed with the rest.
  if (p.cwdFd >= 0) {
    if (!platform::enterDirectory(p.cwdFd)) failChild(p.errFd, errno);
  } else if (p.cwd != nullptr && ::chdir(p.cwd) != 0) {
    failChild(p.errFd, errno);
  }
  closeDescriptorsFrom3(p.errFd, p.maxFd);
  ::execve(p.path, p.argv, p.envp);
  failChild(p.errFd, errno);
}

// The pointers borrow from `items`, which must outlive the result and stay unchanged. execve needs
// the closing null.
std::vector<char*> pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> agentEnvironment(const char* const* envp) {
  return agentEnvironment(envp, profileFor("bash"));
}

std::vector<std::string> agentEnvironment(const char* const* envp, const AgentProfile& profile) {
  // The user's own additions, separated by commas or spaces.
  std::vector<std::string_view> extra;
  for (const char* const* p = envp; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    if (entry.substr(0, kAgentEnvSetting.size() + 1) != std::string(kAgentEnvSetting) + "=") {
      continue;
    }
    extra.clear();
    std::string_view list = entry.substr(kAgentEnvSetting.size() + 1);
    while (!list.empty()) {
      std::size_t end = list.find_first_of(", \t");
      if (end != 0) extra.push_back(list.substr(0, end));
      list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    }
  }
  auto passed = [&](std::string_view name) {
    if (name.starts_with("TIDE_LOOM_") || name.starts_with("RELAY_")) return false;
    auto in = [name](const auto& list) {
      return std::find(list.begin(), list.end(), name) != list.end();
    };
    if (in(allowedEnvKeys) || in(agentToolEnvKeys) || in(extra) || in(profile.envKeys)) {
      return true;
    }
    auto prefixed = [name](const auto& prefixes) {
      return std::any_of(prefixes.begin(), prefixes.end(),
                         [name](std::string_view prefix) { return name.starts_with(prefix); });
    };
    return prefixed(agentToolEnvPrefixes) || prefixed(profile.envPrefixes);
  };
  std::vector<std::string> env;
  std::optional<std::string> home;
  for (const char* const* p = envp; p != nullptr && *p != nullptr; ++p) {
    std::string_view entry(*p);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (name == "HOME" && !home) home = std::string(entry.substr(eq + 1));
    if (passed(name)) env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  if (home && !home->empty()) env.push_back("HOME=" + *home);
  // Every viewer decodes the terminal as UTF-8. A daemon started without any locale (a service
  // manager, a bare container) would give its programs the C locale, where bash prints Hangul
  // as octal escapes; C.UTF-8 is built into glibc and needs no locale package. A locale the
  // user set is kept as it is.
  const bool localeSet = std::any_of(env.begin(), env.end(), [](const std::string& e) {
    const std::string_view name = nameOf(e);
    return (name == "LANG" || name == "LC_ALL" || name == "LC_CTYPE") && e.size() > name.size() + 1;
  });
  if (!localeSet) env.emplace_back("LANG=C.UTF-8");

  // Keep the last occurrence of every name, in the order of those occurrences.
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (seen.insert(nameOf(*it)).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Spawned spawnOnPty(const SpawnRequest& req) {
  std::vector<char*> argv = pointers(req.argv);
  std::vector<char*> envp = pointers(req.env);
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  struct rlimit rl {};
  int maxFd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    maxFd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  }

  // The child reports a failed chdir or execve through this pipe; a successful execve closes it.
  int errPipe[2];
  if (!platform::closeOnExecPipe(errPipe)) return {0, -1, "pipe: " + errnoText(errno)};

  ChildPlan plan{
      req.path.c_str(), argv.data(), envp.data(), req.cwd.empty() ? nullptr : req.cwd.c_str(),
      req.cwdFd,        errPipe[1],  maxFd,       &emptyMask,
      ::getpid()};
  struct winsize ws {};
  ws.ws_row = req.rows;
  ws.ws_col = req.cols;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) execChild(plan);
  int forkErr = errno;
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    return {0, -1, "forkpty: " + errnoText(forkErr)};
  }

  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    ::close(master);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return {0, -1, "fork/exec " + req.path + ": " + errnoText(childErr)};
  }

  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return {pid, master, std::nullopt};
}

}  // namespace tl::pty
