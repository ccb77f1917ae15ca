// The process table on Linux: /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/process_table.h"

namespace tl::platform {

std::vector<int> processesInSessions(const std::set<int>& sessions) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  // A failed open looks the same to the caller as finding no process.
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    // Process directories are named by number, so entries such as "self" or "meminfo" are skipped
    // before atoi.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const int pid = std::atoi(e->d_name);
    // One system call per process; a process that has just ended answers -1.
    if (sessions.contains(::getsid(pid))) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

std::optional<std::string> executableOf(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length; a target over
  // 4095 bytes would be cut.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::vector<std::string>> argumentsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  // Each argument ends in a NUL: "sh\0-c\0" gives "sh" from 0 to 2, then "-c" from 3 to 5, and
  // start 6 ends the loop.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

}  // namespace tl::platform
