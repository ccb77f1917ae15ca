// The daemon as a per-user service of the system's service manager: a systemd user unit on
// Linux (journal logging, restarts on failure but not in a loop), a launchd agent on macOS.
#pragma once

#include <string>

namespace tl::cli {

// `tide-loom service install|uninstall|status`.
void cmdService(const std::string& action);

// The process ID of a daemon the service manager runs for this user, or 0.
int serviceDaemonPid();
// Asks the service manager to stop its daemon; false when it runs none.
bool stopServiceDaemon();

// The unit (or agent) that runs `executable daemon`.
std::string systemdUserUnit(const std::string& executable);
std::string launchdAgent(const std::string& executable, const std::string& logFile);

}  // namespace tl::cli
