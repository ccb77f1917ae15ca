// The daemon, composed: the settings snapshot, the services bundle and every feature with its
// routes. This is the one place that knows all the features.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "pty/manager.h"
#include "relay/relay_client.h"
#include "server/embedded_files.h"
#include "server/route_table.h"
#include "server/router.h"
#include "server/services.h"

namespace tl {

namespace http {
class BrowserSessionStore;
}
class Accounts;
class AgentHooks;
class AgentPrograms;
class ClaudeLogin;
class CoreRoutes;
class GitReview;
class RadarBoard;
class SessionUsage;
class SessionsApi;
class TaskBoard;
class TerminalColorsApi;
class TerminalSocket;
class WatchApi;
namespace relay {
class RelayApi;
}

class Server {
 public:
  Server(boost::asio::io_context& ioc, const EmbeddedTree& frontendFS,
         const EmbeddedTree& websiteFS, DaemonSettings settings, pty::SessionTimings timings = {},
         relay::RelayTimings relayTimings = {}, Clock clock = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const http::Router& router() const { return mux; }
  const http::RouteTable& routeTable() const { return routes_; }
  Services& services() { return services_; }
  http::Guards& guards() { return *guards_; }
  pty::PTYManager& ptyManager() { return *ptyManager_; }
  // Removes the agent hook socket, for an exit that runs no destructors.
  void closeLocalSockets();
  EventHub& events() { return *events_; }
  const DaemonSettings& settings() const { return settings_; }
  TaskBoard& taskBoard() { return *taskBoard_; }
  GitReview& gitReview() { return *gitReview_; }
  relay::RelayApi& relayApi() { return *relayApi_; }

  // Broadcasts a session's change of state on the event stream.
  void onStateChange(const pty::StateChange& change);

 private:
  const DaemonSettings settings_;
  const Clock clock_;
  BlockingPool pool_;
  http::Router mux;
  std::unique_ptr<http::Guards> guards_;
  std::unique_ptr<http::BrowserSessionStore> browserSessionStore_;
  std::shared_ptr<EventHub> events_;
  std::unique_ptr<pty::PTYManager> ptyManager_;
  Services services_;
  http::RouteTable routes_;
  pty::ObserverHandle stateEvents_;

  std::unique_ptr<AgentHooks> agentHooks_;
  std::unique_ptr<CoreRoutes> coreRoutes_;
  std::unique_ptr<SessionsApi> sessionsApi_;
  std::unique_ptr<TaskBoard> taskBoard_;
  std::unique_ptr<GitReview> gitReview_;
  std::unique_ptr<RadarBoard> radarBoard_;
  std::unique_ptr<TerminalSocket> terminalSocket_;
  std::unique_ptr<TerminalColorsApi> terminalColors_;
  std::unique_ptr<WatchApi> watchApi_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<ClaudeLogin> claudeLogin_;
  std::unique_ptr<relay::RelayApi> relayApi_;
  std::unique_ptr<SessionUsage> sessionUsage_;
  std::unique_ptr<AgentPrograms> agentPrograms_;
};

// Builds the daemon from the settings in the process environment.
std::unique_ptr<Server> NewServer(boost::asio::io_context& ioc, const EmbeddedTree& frontendFS,
                                  const EmbeddedTree& websiteFS);

}  // namespace tl
