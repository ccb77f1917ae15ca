// Running a helper program (git) to completion without a shell: argument list, working
// directory, captured output with a size bound, and a time limit after which the program and
// everything it started are killed. Blocks: call it from the blocking-work pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tl {

struct ChildOptions {
  std::string cwd;  // empty: the daemon's working directory
  int cwdFd = -1;   // an open directory to start in, entered by descriptor (wins over `cwd`)
  std::chrono::milliseconds timeLimit{30000};
  bool mergeStderr = false;  // standard error into the same buffer; otherwise discarded
  std::size_t outputLimit = static_cast<std::size_t>(-1);  // bytes kept; the rest is drained
  // The child's whole environment ("NAME=value" entries); nothing: the daemon's own.
  std::optional<std::vector<std::string>> env;
};

struct ChildResult {
  std::string output;
  std::optional<std::string> startError;  // the program could not be found or started
  int exitCode = -1;                      // -1 when it was killed by a signal or not started
  bool timedOut = false;                  // killed at the time limit
  bool truncated = false;                 // output past the limit was dropped

  bool ok() const { return !startError && !timedOut && exitCode == 0; }
};

// `argv[0]` is looked up in $PATH. The child gets `options.env` or the daemon's environment,
// standard input from /dev/null, and its own process group so that a time-out kills its helpers
// too.
ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options);

}  // namespace tl
