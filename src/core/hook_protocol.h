// The agent hook channel's wire form, shared by the daemon and `tide-loom hook <event>`: an
// agent CLI runs the hook command, which sends one line to the daemon's Unix socket and prints
// what the daemon answers for that CLI.
#pragma once

#include <cstddef>
#include <string_view>

namespace tl::hooks {

// The socket in the state directory (mode 0600; only the user's own processes may connect).
inline constexpr std::string_view kSocketName = "agent-hooks.sock";
// The variables an agent's environment gets for its channel: where the socket is, and the
// session's secret, which only the daemon and that session's processes know.
inline constexpr std::string_view kSocketEnv = "TIDE_LOOM_HOOK_SOCKET";
inline constexpr std::string_view kSecretEnv = "TIDE_LOOM_HOOK_SECRET";

// The most a hook sends (its event's JSON from the CLI) and the most the daemon answers.
inline constexpr std::size_t kRequestLimit = 1 << 20;
inline constexpr std::size_t kReplyLimit = 64 * 1024;

// Request, one line: {"event": name, "secret": hex, "payload": the CLI's JSON as a string}.
// Reply, one line: {"stdout": text for the CLI, "exit": status}. A hook that gets no reply
// (no daemon, a daemon restarted, a refused secret) prints nothing and exits 0: every CLI then
// asks on its own screen, and nothing is allowed that the user did not allow.

}  // namespace tl::hooks
