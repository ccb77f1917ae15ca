// The foreground daemon run: build the server, listen on the configured address, serve until a
// signal ends the process.
#pragma once

#include <functional>

namespace tl::cli {

// Never returns: a listen failure ends the process with status 1, a signal with status 0.
// `onListening` runs once the address is bound, before serving starts.
[[noreturn]] void runDaemon(const std::function<void()>& onListening = {});

}  // namespace tl::cli
