// Composition of the daemon: services first, then each feature registers its routes in the
// order clients expect them, and the Cockpit takes the rest.
#include "app/server.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/json_writer.h"
#include "features/accounts.h"
#include "features/agent_hooks.h"
#include "features/agent_programs.h"
#include "features/claude_login.h"
#include "features/core_routes.h"
#include "features/git_review.h"
#include "features/radar.h"
#include "features/session_usage.h"
#include "features/sessions_api.h"
#include "features/tasks.h"
#include "features/terminal_colors_api.h"
#include "features/terminal_ws.h"
#include "features/watch.h"
#include "relay/relay_api.h"
#include "server/auth.h"
#include "server/browser_session_store.h"
#include "server/events.h"

namespace tl {

Server::Server(boost::asio::io_context& ioc, const EmbeddedTree& frontendFS,
               const EmbeddedTree& websiteFS, DaemonSettings settings, pty::SessionTimings timings,
               relay::RelayTimings relayTimings, Clock clock)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      guards_(std::make_unique<http::Guards>(settings_.authToken, settings_.insecureDev,
                                             settings_.trustedProxies)),
      events_(std::make_shared<EventHub>()),
      ptyManager_(std::make_unique<pty::PTYManager>(ioc.get_executor(), timings)),
      services_{ioc, pool_, settings_, *guards_, events_, *ptyManager_, clock_},
      routes_(mux, *guards_) {
  // Only the daemon's own host names are answered, before any route is looked at.
  guards_->setHostAllowList(http::HostAllowList(settings_.bindAddress, settings_.allowedHosts));
  // Signed-in browsers stay signed in across restarts.
  browserSessionStore_ = std::make_unique<http::BrowserSessionStore>(
      guards_->browserSessions(), pool_,
      http::BrowserSessionStore::jsonFile(http::BrowserSessionStore::defaultPath()));
  mux.setGate([this](http::Context& ctx) { return guards_->checkHost(ctx); });
  // Large buffers (a git review of tens of megabytes) go back to the system when freed; glibc's
  // adaptive threshold would otherwise keep them in the heap after the first one.
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  stateEvents_ = ptyManager_->observe(
      {.onStateChange = [this](const pty::StateChange& c) { onStateChange(c); },
       .onEvent = [this](const pty::SessionEvent& e) { events_->broadcastEvent(e.name, e.data); }});

  // Agent CLIs with hooks report to the daemon through them; without the socket they are read
  // from their screens alone.
  agentHooks_ = std::make_unique<AgentHooks>(services_);
  if (agentHooks_->start()) {
    ptyManager_->setChannelProvider(
        [hooks = agentHooks_.get()](const std::string& id, const pty::AgentProfile& profile) {
          return hooks->setupFor(id, profile);
        });
    ptyManager_->setChannelRestorer(
        {.restore = [hooks = agentHooks_.get()](
                        const std::string& id, const pty::AgentProfile& profile,
                        const std::string& verifier) { hooks->restore(id, profile, verifier); },
         .release = [hooks = agentHooks_.get()](const std::string& id) { hooks->release(id); }});
  }
  coreRoutes_ = std::make_unique<CoreRoutes>(services_, frontendFS, websiteFS);
  sessionsApi_ = std::make_unique<SessionsApi>(services_);
  // The board is loaded and the themes set before any route is registered.
  taskBoard_ = std::make_unique<TaskBoard>(services_);
  gitReview_ = std::make_unique<GitReview>(services_);
  radarBoard_ = std::make_unique<RadarBoard>(clock_);
  terminalSocket_ = std::make_unique<TerminalSocket>(services_);
  terminalColors_ = std::make_unique<TerminalColorsApi>(services_);
  watchApi_ = std::make_unique<WatchApi>(services_);
  accounts_ = std::make_unique<Accounts>(services_);  // loads the pool; after the task board
  claudeLogin_ = std::make_unique<ClaudeLogin>(services_);
  // Last: it may start the relay client, which uses the registry and the session launcher.
  relayApi_ = std::make_unique<relay::RelayApi>(services_, std::move(relayTimings));
  sessionUsage_ = std::make_unique<SessionUsage>(services_);
  agentPrograms_ = std::make_unique<AgentPrograms>(services_);

  coreRoutes_->registerRoutes(routes_);
  sessionsApi_->registerRoutes(routes_);
  agentPrograms_->registerRoutes(routes_);
  claudeLogin_->registerSessionRoutes(routes_);
  taskBoard_->registerRoutes(routes_);
  gitReview_->registerRoutes(routes_);
  radarBoard_->registerRoutes(routes_);
  accounts_->registerRoutes(routes_);
  claudeLogin_->registerRoutes(routes_);
  watchApi_->registerRoutes(routes_);
  relayApi_->registerRoutes(routes_);
  terminalSocket_->registerRoutes(routes_);
  terminalColors_->registerRoutes(routes_);
  routes_.addWebSocket("/ws/events", [this](http::Context& ctx, boost::beast::tcp_stream& stream) {
    return handleEventsWS(*guards_, events_, ctx, stream);
  });
  coreRoutes_->registerFallbacks(routes_);
}

Server::~Server() {
  // The relay client is told to stop first. The daemon is destroyed only once its I/O threads
  // have stopped (the process exits otherwise), so an ending task never resumes after this.
  relayApi_.reset();
  sessionUsage_.reset();
  // Observers first: no notification may reach a half-destroyed daemon.
  stateEvents_.reset();
  taskBoard_->stopObserving();
  accounts_.reset();
  pool_.stop();  // a session being started finishes before the registry goes
  ptyManager_->setChannelProvider({});
  ptyManager_->setChannelRestorer({});
  agentHooks_.reset();
  ptyManager_.reset();
}

void Server::closeLocalSockets() {
  if (agentHooks_) agentHooks_->removeSocket();
}

void Server::onStateChange(const pty::StateChange& change) {
  json::Writer w;
  w.beginObject()
      .field("auth_url", change.authUrl)
      .field("detail", change.detail)
      .field("session_id", change.sessionId)
      .field("state", jsonName(change.state))
      .endObject();
  events_->broadcastEvent("state_change", w.str());
}

std::unique_ptr<Server> NewServer(boost::asio::io_context& ioc, const EmbeddedTree& frontendFS,
                                  const EmbeddedTree& websiteFS) {
  return std::make_unique<Server>(ioc, frontendFS, websiteFS, DaemonSettings::fromEnvironment());
}

}  // namespace tl
