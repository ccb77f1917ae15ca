#include "relay/relay_session.h"

#include "core/fs.h"
#include "core/process.h"
#include "features/session_launch.h"
#include "pty/manager.h"

namespace tl::relay {
namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<pty::PTYSession>> getOrCreateRelaySession(Services& services,
                                                                          std::string& error) {
  for (const auto& info : services.sessions.ListSessions()) {
    if (info.state != AgentState::Running && info.state != AgentState::WaitingApproval) continue;
    if (auto session = services.sessions.GetSession(info.id)) co_return session;
  }
  LaunchRequest request;
  request.spec.name = "Relay Terminal";
  // bash where the search path has one (looked up on the pool: it touches the disk), else sh.
  LookupResult bash = co_await services.pool.run([] { return lookPath("bash"); });
  request.spec.command = bash.error ? "/bin/sh" : bash.path;
  request.spec.cwd = homeDir().value_or(".");
  request.spec.role = "backend";
  request.spec.cols = 100;
  request.spec.rows = 30;
  request.daemonChosen = true;
  // A phone caused it, through the broker, which alone knows the phone's address.
  request.auditDaemonChosen = true;
  request.clientIp = "relay";
  request.announce = false;
  auto outcome = co_await launchSession(services, request);
  if (!outcome.ok()) {
    error = outcome.startError.empty() ? outcome.error : outcome.startError;
    co_return nullptr;
  }
  co_return outcome.session;
}

}  // namespace tl::relay
