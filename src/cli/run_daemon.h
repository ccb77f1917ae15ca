// The foreground daemon run: build the server, listen on the configured address, serve until a
// signal ends the process.
#pragma once

namespace tl::cli {

// Never returns: a listen failure ends the process with status 1, a signal with status 0.
[[noreturn]] void runDaemon();

}  // namespace tl::cli
