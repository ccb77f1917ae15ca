// Process look-ups for the soak run: /proc readings of one pid, a process's descendants, and
// the orphans this process adopts as a child subreaper.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tlsoak {

namespace fs = std::filesystem;

// The whole of a small /proc file, or "" once the process is gone. Plain read(2): a stream
// throws when the process ends between its open and its read.
inline std::string readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct ProcInfo {
  bool exists = false;
  char state = '?';
  pid_t ppid = 0;
  unsigned long long startTime = 0;  // clock ticks after boot: tells a reused pid apart
};

inline ProcInfo readProc(pid_t pid) {
  ProcInfo p;
  const std::string all = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return p;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  for (int i = 3; rest >> field; ++i) {
    if (i == 3) p.state = field.empty() ? '?' : field[0];
    if (i == 4) p.ppid = static_cast<pid_t>(std::atol(field.c_str()));
    if (i == 22) {
      p.startTime = std::strtoull(field.c_str(), nullptr, 10);
      p.exists = true;
      break;
    }
  }
  return p;
}

// A numeric field of /proc/<pid>/status ("VmRSS" in kB, "Threads"), or -1.
inline long statusField(pid_t pid, const std::string& field) {
  const std::string all = readProcFile("/proc/" + std::to_string(pid) + "/status");
  auto at = all.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(all.c_str() + at + field.size() + 2, nullptr, 10);
}

// The command line with its NULs shown as blanks, cut to a readable length.
inline std::string cmdline(pid_t pid) {
  std::string s = readProcFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (auto& c : s) {
    if (c == '\0') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s.size() > 80 ? s.substr(0, 77) + "..." : s;
}

// Every live pid with its parent.
inline std::map<pid_t, pid_t> parentsOfAll() {
  std::map<pid_t, pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
    ProcInfo p = readProc(pid);
    if (p.exists) out[pid] = p.ppid;
  }
  return out;
}

inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& [pid, ppid] : parentsOfAll()) {
    if (ppid == parent) out.push_back(pid);
  }
  return out;
}

// A process identified by pid and start time, so that a reused pid is not mistaken for it.
struct Tracked {
  pid_t pid = 0;
  unsigned long long startTime = 0;
  std::string what;  // for the report
};

// The descendants of `root` (not `root` itself), breadth first.
inline std::vector<Tracked> descendantsOf(pid_t root) {
  auto parents = parentsOfAll();
  std::vector<Tracked> out;
  std::vector<pid_t> frontier{root};
  for (int depth = 0; depth < 16 && !frontier.empty(); ++depth) {
    std::vector<pid_t> next;
    for (const auto& [pid, ppid] : parents) {
      for (pid_t f : frontier) {
        if (ppid == f) {
          next.push_back(pid);
          out.push_back({pid, readProc(pid).startTime, cmdline(pid)});
        }
      }
    }
    frontier = std::move(next);
  }
  return out;
}

enum class Fate { Gone, Zombie, Alive };

// Gone: no such process any more (or the pid now names another one). A zombie whose parent is
// this process (an adopted orphan) is collected here and counts as gone.
inline Fate fateOf(const Tracked& t) {
  ProcInfo p = readProc(t.pid);
  if (!p.exists || p.startTime != t.startTime) return Fate::Gone;
  if (p.state == 'Z' || p.state == 'X') {
    if (p.ppid == ::getpid() && ::waitpid(t.pid, nullptr, WNOHANG) == t.pid) return Fate::Gone;
    return Fate::Zombie;
  }
  return Fate::Alive;
}

}  // namespace tlsoak
