// Background daemon control: start, stop and status through daemon.pid and daemon.log in the
// install directory.
#pragma once

#include <string>

namespace tl::cli {

// Starts "<this executable> daemon" detached in a new session unless one is alive; `argv0` is
// the fallback when the running executable's path is unknown.
void cmdStart(const std::string& argv0);
// Stops the daemon named by daemon.pid (only when that process still is a TideLoom daemon), or
// through its user service. Sessions keep running under their holders unless `allSessions`,
// which ends every one of them too.
void cmdStop(bool allSessions = false);
void stopDaemon();
// Reports whether the background daemon is alive and what its health endpoint says.
void cmdStatus();
// Stops the daemon (sessions keep running), a pause of 500 ms, cmdStart.
void cmdRestart(const std::string& argv0);

}  // namespace tl::cli
