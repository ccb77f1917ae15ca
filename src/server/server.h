// The daemon object: settings read at start, the session registry, the guards, the event hub,
// the route table and the features that register their routes on it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "server/auth.h"
#include "server/embedded_files.h"
#include "server/router.h"

namespace tl {

namespace pty {
class PTYManager;
}
class EventHub;
class SessionsApi;
class TerminalSocket;
class WatchApi;

inline constexpr std::string_view kServiceVersion = "1.3.0";
inline constexpr std::string_view kDefaultRelayBrokerURL = TL_DEFAULT_RELAY_BROKER_URL;

// The programs a session may run.
bool isAllowedCommand(std::string_view name);

// The relay broker URL the daemon talks to: `configured` when it is an https URL of the default
// broker's host (or, in insecure mode, of localhost:8080 / 127.0.0.1:8080), else the default.
std::string chooseRelayBrokerURL(std::string_view configured, bool insecureDev);

class Server {
 public:
  Server(boost::asio::io_context& ioc, const EmbeddedTree& frontendFS,
         const EmbeddedTree& websiteFS);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const http::Router& router() const { return mux; }
  http::Guards& guards() { return *guards_; }
  pty::PTYManager& ptyManager() { return *ptyManager_; }
  EventHub& events() { return *events_; }
  boost::asio::io_context& ioContext() { return ioc_; }

  const std::string& relayBrokerURL() const { return relayBrokerURL_; }
  bool relayEnabled() const { return relayEnabled_; }

  // Hooks of the task board and the account pool: a session of a task ended, a session hit a
  // rate limit. Installed at construction by the features that own that state.
  std::function<void(const std::string& taskId)> onTaskSessionDone;
  std::function<void(const std::string& sessionId)> onRateLimited;

  // The session registry's state callback.
  void onStateChange(const std::string& sessionId, const std::string& state,
                     const std::string& detail, const std::string& authUrl);

 private:
  void registerRoutes();
  void handleHealthz(http::Context& ctx);
  void handleStatus(http::Context& ctx);
  void handleInstallScript(http::Context& ctx);
  void handleDistFile(http::Context& ctx);
  void handleWebsite(http::Context& ctx);
  void handleCockpit(http::Context& ctx);

  boost::asio::io_context& ioc_;
  http::Router mux;
  std::unique_ptr<http::Guards> guards_;
  std::shared_ptr<EventHub> events_;  // shared with the events sockets, which may outlive us
  std::unique_ptr<pty::PTYManager> ptyManager_;
  const EmbeddedTree& frontendFS;
  const EmbeddedTree& websiteFS;
  std::string relayBrokerURL_;
  std::string relayDeviceID_;
  std::string relayToken_;
  bool relayEnabled_ = false;

  std::unique_ptr<SessionsApi> sessionsApi_;
  std::unique_ptr<TerminalSocket> terminalSocket_;
  std::unique_ptr<WatchApi> watchApi_;
};

// Builds the daemon object from the settings in the process environment.
std::unique_ptr<Server> NewServer(boost::asio::io_context& ioc, const EmbeddedTree& frontendFS,
                                  const EmbeddedTree& websiteFS);

}  // namespace tl
