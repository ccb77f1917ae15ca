// The one way sessions are started for clients; every refusal is audited.
#include "features/session_launch.h"

#include <unistd.h>

#include <climits>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "features/projects_path.h"
#include "pty/agent_profile.h"
#include "server/events.h"

namespace tl {
namespace {

// An empty string stands for failure, for example when the current folder has been deleted or its
// path does not fit the buffer.
std::string currentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// A refused folder does not fail the creation: the session starts in a safe default. An
// accepted one is entered by descriptor.
void confineWorkingDir(pty::SessionSpec& spec) {
  auto confined = resolveSafeProjectsPath(spec.cwd.empty() ? "/projects" : spec.cwd);
  if (confined.ok()) {
    spec.cwd = confined.path;
    spec.cwdDir = confined.dir;
    return;
  }
  spec.cwd = ::access("/projects", F_OK) == 0 ? "/projects" : currentDir();
}

// The session pointer stays null, and that is what makes ok() false; the status alone does not
// mark a refusal.
LaunchOutcome refuse(http::Status status, std::string error) {
  LaunchOutcome out;
  out.status = status;
  out.error = std::move(error);
  return out;
}

// Starts the program, in the confined folder when `confine`.
boost::asio::awaitable<LaunchOutcome> startSession(Services& services, const pty::SessionSpec& spec,
                                                   bool confine) {
  // Resolving links and forking both touch the disk: neither runs on an I/O thread.
  auto& sessions = services.sessions;
  auto start = [&sessions, started = spec, confine]() mutable {
    if (confine) confineWorkingDir(started);
    return sessions.CreateSession(std::move(started));
  };
  auto created = co_await services.pool.run(start);
  if (auto* error = std::get_if<std::string>(&created)) {
    auto out = refuse(http::Status::internal_server_error, "Failed to create session: " + *error);
    out.startError = *error;
    co_return out;
  }
  LaunchOutcome out;
  out.session = std::get<std::shared_ptr<pty::PTYSession>>(created);
  out.info = out.session->GetInfo();
  json::Writer w;
  out.info.writeJson(w);
  out.infoJson = w.take();
  co_return out;
}

}  // namespace

bool isAllowedCommand(std::string_view name, const std::vector<std::string>& extra) {
  for (auto a : pty::builtInCommands()) {
    if (a == name) return true;
  }
  // An extra entry is a program's name like the built-in ones, never a path.
  for (const auto& e : extra) {
    if (e == name && e.find_first_of("/\\") == std::string::npos) return true;
  }
  return false;
}

boost::asio::awaitable<LaunchOutcome> launchSession(Services& services,
                                                    const LaunchRequest& request) {
  pty::SessionSpec spec = request.spec;
  std::string command = spec.command;
  if (!request.daemonChosen) {
    command = trimSpace(spec.command);
    if (command.empty()) command = "bash";
    if (command.find_first_of(" \t/\\") != std::string::npos) {
      co_return refuse(http::Status::bad_request,
                       "Command must be a single executable binary name without args or slashes");
    }
    if (!isAllowedCommand(command, services.settings.extraCommands)) {
      logLine("[AUDIT] Disallowed command blocked: " + logValue(command) + " from IP " +
              logValue(request.clientIp));
      co_return refuse(http::Status::bad_request, "Command '" + command + "' is not permitted");
    }
    spec.command = command;
  }
  const bool confine = !request.daemonChosen;
  auto out = co_await startSession(services, spec, confine);
  if (!out.ok()) co_return out;
  if (!request.daemonChosen || request.auditDaemonChosen) {
    logLine("[AUDIT] Session created id=" + out.info.id + " name='" + logValue(out.info.name) +
            "' cmd='" + logValue(command) + "' cwd='" + logValue(out.info.cwd) +
            "' ip=" + logValue(request.clientIp));
  }
  if (request.announce) services.events->broadcastEvent("session_created", out.infoJson);
  co_return out;
}

}  // namespace tl
