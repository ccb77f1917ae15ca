// Starting an agent session on behalf of a client: the allowed programs, the working directory
// confined to the projects folder, the audit line and the "session_created" event. The session
// API, task dispatch, the Claude login and the relay all start sessions through here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "models/session_info.h"
#include "pty/manager.h"
#include "server/http_types.h"
#include "server/services.h"

namespace tl {

// The programs a session may run: the built-in ones and `extra` (a setting of the user's).
bool isAllowedCommand(std::string_view name, const std::vector<std::string>& extra = {});

struct LaunchRequest {
  pty::SessionSpec spec;  // `command` untrimmed as the client sent it; `cwd` as requested
  std::string clientIp;   // for the audit lines
  // The daemon chose the program and its folder itself (the Claude login): they are started as
  // given, without the checks and the audit line that guard what clients ask for.
  bool daemonChosen = false;
  // A daemon-chosen start that is audited all the same: one a remote client caused (the relay's
  // terminal for a phone).
  bool auditDaemonChosen = false;
  // Whether "session_created" goes out; a task's dispatch is announced by the task's own event.
  bool announce = true;
};

struct LaunchOutcome {
  std::shared_ptr<pty::PTYSession> session;  // null on refusal or failure
  SessionInfo info;
  std::string infoJson;  // the session record as replied and announced
  http::Status status = http::Status::ok;
  std::string error;       // the detail message when refused or failed
  std::string startError;  // the registry's own error text when the program did not start
  bool ok() const { return session != nullptr; }
};

// Checks the program and the folder, starts the program on the blocking-work pool, writes the
// audit line and announces the session ("session_created").
// `request` must stay alive until the returned awaitable completes (await it at once).
boost::asio::awaitable<LaunchOutcome> launchSession(Services& services,
                                                    const LaunchRequest& request);

}  // namespace tl
