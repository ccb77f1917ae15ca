// A busy machine, as while an agent compiles and tests: one compiler loop per core this process
// may run on (its affinity: `taskset -c 0,1` makes a two-core machine of a larger one), started
// by the benchmark itself and stopped when it goes out of scope.
#pragma once

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace tlbench {

class BusyLoad {
 public:
  explicit BusyLoad(const std::string& dir) {
    const std::string compiler = findProgram("c++");
    const std::string source = dir + "/busy_load.cpp";
    // Enough templates that one compile takes about a second: the load comes in the same bursts
    // of CPU, memory and process starts as a build's.
    writeFile(source,
              "#include <map>\n#include <regex>\n#include <string>\n#include <vector>\n"
              "int f(const std::string& s) { std::map<std::string, std::vector<int>> m;"
              " m[s].push_back(1); std::regex r(\"a+b*\"); return std::regex_match(s, r) +"
              " (int)m.size(); }\n");
    const std::string loop = compiler.empty() ? "while :; do :; done"
                                              : "while :; do '" + compiler +
                                                    "' -O2 -c -o /dev/null '" + source + "'; done";
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                               ? static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed)))
                               : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      SpawnOptions o;
      o.argv = {"/bin/sh", "-c", loop};
      o.env = {"PATH=" + envOr("PATH", "/usr/bin:/bin")};
      pid_t pid = spawnProcess(o);
      if (pid > 0) pids_.push_back(pid);
    }
    what_ = std::to_string(pids_.size()) +
            (compiler.empty() ? " busy shell loops" : " compiler loops (c++ -O2)");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the load is on before measuring
  }
  ~BusyLoad() {
    // Each loop leads its own process group: the compiler it is running goes with it.
    for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
    for (pid_t pid : pids_) killAndReap(pid);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;

  const std::string& what() const { return what_; }

 private:
  std::vector<pid_t> pids_;
  std::string what_;
};

// A smaller machine inside this one: while it is in scope the calling thread, and every process
// and thread it starts (daemons, programs, the busy load), runs only on `cores` of the cores it
// was allowed, the ones idlest over a short look at /proc/stat (other work on a shared machine
// then disturbs it least). Goals stated for a two-core machine mean that only on two cores.
class CoreLimit {
 public:
  explicit CoreLimit(int cores) {
    CPU_ZERO(&before_);
    if (cores <= 0 || ::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    if (CPU_COUNT(&before_) <= cores) return;
    auto idle = [] {
      std::vector<long long> out;
      std::ifstream f("/proc/stat");
      std::string row;
      while (std::getline(f, row)) {
        if (row.rfind("cpu", 0) != 0 || row.size() < 4 || row[3] < '0' || row[3] > '9') continue;
        std::istringstream in(row.substr(3));
        long long n = 0, v = 0, idleTicks = 0;
        in >> n;
        for (int field = 0; field < 5 && in >> v; ++field) {
          if (field == 3 || field == 4) idleTicks += v;  // idle and iowait
        }
        if (out.size() <= static_cast<std::size_t>(n)) out.resize(n + 1, 0);
        out[n] = idleTicks;
      }
      return out;
    };
    const auto a = idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto b = idle();
    std::vector<std::pair<long long, int>> ranked;
    for (int c = 0; c < CPU_SETSIZE && c < static_cast<int>(std::min(a.size(), b.size())); ++c) {
      if (CPU_ISSET(c, &before_)) ranked.emplace_back(-(b[c] - a[c]), c);
    }
    std::sort(ranked.begin(), ranked.end());
    if (static_cast<int>(ranked.size()) < cores) return;
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    for (int i = 0; i < cores; ++i) {
      CPU_SET(ranked[i].second, &chosen);
      what_ += (what_.empty() ? "cores " : ",") + std::to_string(ranked[i].second);
    }
    if (::sched_setaffinity(0, sizeof chosen, &chosen) == 0) {
      limited_ = true;
      what_ += " of " + std::to_string(CPU_COUNT(&before_));
    } else {
      what_.clear();
    }
  }
  ~CoreLimit() {
    if (limited_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  CoreLimit(const CoreLimit&) = delete;
  CoreLimit& operator=(const CoreLimit&) = delete;

  // "cores 3,7 of 15", or empty when nothing was limited.
  const std::string& what() const { return what_; }

 private:
  cpu_set_t before_;
  bool limited_ = false;
  std::string what_;
};

}  // namespace tlbench
