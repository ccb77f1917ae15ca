// The session holder: a small process per session that owns the program's pseudo-terminal, so
// the program outlives the daemon. It keeps a ring of the program's recent output addressed by
// 64-bit stream offsets, the last screen snapshot a daemon stored, and the program's exit status,
// and serves them to the daemon (the same user only) over a Unix socket.
#pragma once

#include <string_view>

namespace tl::pty {

// The hidden command that runs a holder: `tide-loom session-holder`, with its start socket on
// standard input.
inline constexpr std::string_view kSessionHolderCommand = "session-holder";

// The holder's own loop; returns the process's exit status.
int runSessionHolder(int startFd);

}  // namespace tl::pty
