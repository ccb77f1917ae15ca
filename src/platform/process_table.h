// What the operating system's process table tells about other processes: which belong to a
// terminal session, what a process runs. One implementation per platform.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tl::platform {

// Every process whose terminal session is one of `sessions`, found in one pass over the table.
// Jobs a shell put in groups of their own are found too; only a process that left the session
// (setsid) is not.
std::vector<int> processesInSessions(const std::set<int>& sessions);

// One process's share of the machine, as the process table counts it.
struct ProcessUsage {
  int pid = 0;
  int session = 0;             // its terminal session
  std::uint64_t cpuNanos = 0;  // processor time used so far, user and system
  std::uint64_t residentBytes = 0;
};

// The usage of every process whose terminal session is one of `sessions`, in one pass.
std::vector<ProcessUsage> usageOfSessions(const std::set<int>& sessions);

// The executable file process `pid` runs, or nothing when it cannot be read.
std::optional<std::string> executableOf(int pid);

// The argument list process `pid` was started with, or nothing when it cannot be read.
std::optional<std::vector<std::string>> argumentsOf(int pid);

}  // namespace tl::platform
