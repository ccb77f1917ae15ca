// A busy machine, as while an agent compiles and tests: one compiler loop per core, started by
// the benchmark itself and stopped when it goes out of scope.
#pragma once

#include <signal.h>
#include <unistd.h>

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
    const std::string loop =
        compiler.empty() ? "while :; do :; done"
                         : "while :; do '" + compiler + "' -O2 -c -o /dev/null '" + source +
                               "'; done";
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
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

}  // namespace tlbench
