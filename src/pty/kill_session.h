// Ending everything an agent started: its terminal session holds the program, its process
// group and every job a shell put in a group of its own.
#pragma once

namespace tl::pty {

// Sends SIGKILL to every process of terminal session `sid` (the agent's pid, which leads it).
void killTerminalSession(int sid);

}  // namespace tl::pty
