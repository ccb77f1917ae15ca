// The process table on Linux: /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/process_table.h"

namespace tl::platform {

std::vector<int> processesInSessions(const std::set<int>& sessions) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  // An unreadable /proc gives the same empty result as no matching process.
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    // Process directories are named by their pid, so entries such as "self", "meminfo" and "." are
    // passed over.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const int pid = std::atoi(e->d_name);
    // One system call per process; a process that has just ended answers -1.
    if (sessions.contains(::getsid(pid))) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

namespace {

// /proc/PID/stat: "pid (comm) state ppid pgrp session ..."; the name may hold anything, so the
// fields are counted from its last ')'.
std::optional<ProcessUsage> readStat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // These views point into `all`, which has to stay unchanged while they are in use.
  std::vector<std::string_view> fields;  // fields[0] is the state, the stat's third field
  std::string_view rest(all);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // Index 21 holds stat field 24, the highest one read below, so 22 entries are the least that
  // will do.
  if (fields.size() < 22) return std::nullopt;
  auto number = [&](std::size_t field) {  // the stat's field numbers, counted from 1
    // Field 3 sits at index 0, so number(6), the session, reads fields[3]. The copy gives strtoull
    // the terminating null a view lacks.
    return std::strtoull(std::string(fields[field - 3]).c_str(), nullptr, 10);
  };
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  ProcessUsage u;
  u.pid = pid;
  u.session = static_cast<int>(number(6));
  // Processor time is counted in clock ticks: at 100 ticks a second each is 10,000,000 ns, so 150
  // user and 100 system ticks make 2,500,000,000 ns.
  u.cpuNanos = (number(14) + number(15)) * (1000000000ull / static_cast<unsigned long long>(ticks));
  // Resident memory is counted in pages: 100 pages of 4096 bytes are 409,600 bytes.
  u.residentBytes = number(24) * static_cast<unsigned long long>(page);
  return u;
}

}  // namespace

std::vector<ProcessUsage> usageOfSessions(const std::set<int>& sessions) {
  std::vector<ProcessUsage> found;
  for (int pid : processesInSessions(sessions)) {
    // Between the two passes a process may end or move to another session, even have its pid
    // reused, so the session is checked again from the record just read.
    if (auto u = readStat(pid); u && sessions.contains(u->session)) found.push_back(*u);
  }
  return found;
}

std::optional<std::string> executableOf(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating null, so the length has to come from `n`.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::vector<std::string>> argumentsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  // Each argument ends in a null byte: "ls\0-l\0" gives "ls" from 0 to 2 and "-l" from 3 to 5,
  // then start is 6, the size, and no empty extra is added. An empty argument in between is kept;
  // an empty file gives an empty list, not nullopt.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    // A process can overwrite its own argument area, so the last piece may lack its null byte.
    if (end == std::string::npos) end = all.size();
    argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

}  // namespace tl::platform
