// Every session's processor share and resident memory, measured over its whole terminal
// session (the agent and everything it started) every few seconds on the blocking pool, and
// kept in the session for its info record and the Cockpit's cards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/process_table.h"
#include "server/services.h"

namespace tl {

inline constexpr std::chrono::seconds kUsageInterval{3};

// Turns two readings of the process table into figures per terminal session. Processor time
// counts only what was used between the readings: a process seen for the first time counts
// from its start, unless its session was not measured before (then its share waits for the
// next reading).
class UsageMeter {
 public:
  struct Figures {
    double cpuPercent = 0;  // of one core, as `top` counts it
    double memoryMb = 0;
  };
  // `elapsed` is the wall time since the previous reading.
  std::map<int, Figures> measure(const std::vector<platform::ProcessUsage>& reading,
                                 std::chrono::nanoseconds elapsed);

 private:
  std::map<int, std::uint64_t> cpuByPid_;
  std::map<int, bool> sessionsSeen_;
};

class SessionUsage {
 public:
  explicit SessionUsage(Services& services);
  ~SessionUsage();
  SessionUsage(const SessionUsage&) = delete;
  SessionUsage& operator=(const SessionUsage&) = delete;

 private:
  struct Loop;
  std::shared_ptr<Loop> loop_;
};

}  // namespace tl
