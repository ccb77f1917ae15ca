// `tide-loom hook <event>`: what an agent CLI runs for its hooks in a TideLoom session. It passes
// the hook's JSON to the daemon and prints the daemon's answer; on any failure it prints nothing,
// so the CLI falls back to asking on its own screen.
#pragma once

#include <string>

namespace tl::cli {

// Returns the exit status for the CLI.
int cmdHook(const std::string& event);

}  // namespace tl::cli
