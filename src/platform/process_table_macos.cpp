// The process table on macOS: libproc's lists and the kernel's argument area.
#include <libproc.h>
#include <mach/mach_time.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cstring>

#include "platform/process_table.h"

namespace tl::platform {

std::vector<int> processesInSessions(const std::set<int>& sessions) {
  std::vector<int> found;
  // Asked with no buffer, the call answers how many bytes the list needs now; room for more is
  // left for processes started meanwhile.
  const int bytes = ::proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) return found;
  std::vector<pid_t> pids(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 64);
  const int got =
      ::proc_listpids(PROC_ALL_PIDS, 0, pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (got <= 0) return found;
  pids.resize(static_cast<std::size_t>(got) / sizeof(pid_t));
  for (pid_t pid : pids) {
    if (pid > 0 && sessions.contains(::getsid(pid))) found.push_back(pid);
  }
  return found;
}

std::vector<ProcessUsage> usageOfSessions(const std::set<int>& sessions) {
  // The task's times are counted in Mach absolute time units, which the timebase converts.
  static const mach_timebase_info_data_t timebase = [] {
    mach_timebase_info_data_t t{};
    ::mach_timebase_info(&t);
    if (t.denom == 0) t = {1, 1};
    return t;
  }();
  std::vector<ProcessUsage> found;
  for (int pid : processesInSessions(sessions)) {
    proc_taskinfo info{};
    if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &info, sizeof info) != sizeof info) continue;
    ProcessUsage u;
    u.pid = pid;
    u.session = ::getsid(pid);
    u.cpuNanos = (info.pti_total_user + info.pti_total_system) * timebase.numer / timebase.denom;
    u.residentBytes = info.pti_resident_size;
    if (sessions.contains(u.session)) found.push_back(u);
  }
  return found;
}

std::optional<std::string> executableOf(int pid) {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  const int n = ::proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::vector<std::string>> argumentsOf(int pid) {
  // KERN_PROCARGS2: argc, the executable's path, padding NULs, then argv's strings.
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  int maxArg = 0;
  std::size_t size = sizeof maxArg;
  int argmaxMib[2] = {CTL_KERN, KERN_ARGMAX};
  if (::sysctl(argmaxMib, 2, &maxArg, &size, nullptr, 0) != 0 || maxArg <= 0) return std::nullopt;
  std::vector<char> area(static_cast<std::size_t>(maxArg));
  size = area.size();
  if (::sysctl(mib, 3, area.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) {
    return std::nullopt;
  }
  int argc = 0;
  std::memcpy(&argc, area.data(), sizeof argc);
  std::size_t at = sizeof argc;
  while (at < size && area[at] != '\0') ++at;  // the executable's path
  while (at < size && area[at] == '\0') ++at;  // its padding
  std::vector<std::string> argv;
  while (at < size && static_cast<int>(argv.size()) < argc) {
    const char* s = area.data() + at;
    const std::size_t len = ::strnlen(s, size - at);
    argv.emplace_back(s, len);
    at += len + 1;
  }
  return argv;
}

}  // namespace tl::platform
