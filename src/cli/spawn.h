// Starting child programs without a shell: search-path lookup and posix_spawn with redirected
// standard streams, error texts worded like the Go runtime's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tl::cli {

struct SpawnOptions {
  int stdoutFd = -1;  // -1: /dev/null
  int stderrFd = -1;  // -1: /dev/null
  bool newSession = false;
};

struct SpawnResult {
  pid_t pid = -1;
  std::string error;  // e.g. "fork/exec /x/tide-loom: no such file or directory"
};

// Starts `path` with `args` (args[0] included), stdin from /dev/null, the current environment
// and working directory; no other descriptor is inherited. Does not wait.
SpawnResult spawnProcess(const std::string& path, const std::vector<std::string>& args,
                         const SpawnOptions& options);

// Reaps `pid` on a detached thread so no zombie remains while this process lives.
void reapInBackground(pid_t pid);

}  // namespace tl::cli
