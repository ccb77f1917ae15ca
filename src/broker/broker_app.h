// tide-loom-broker, composed: the store, the sign-in guards for owners, the pairing routes, the
// agent links of paired daemons, the phones' sockets and the Cockpit bundle in broker mode.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "broker/broker_store.h"
#include "broker/pin_rules.h"
#include "broker/relay_hub.h"
#include "server/auth.h"
#include "server/blocking_pool.h"
#include "server/browser_session_store.h"
#include "server/embedded_files.h"
#include "server/route_table.h"
#include "server/router.h"

namespace tl::broker {

struct BrokerSettings {
  std::string dataDir;
  std::optional<std::string> trustedProxies;  // as the daemon's TRUSTED_PROXIES
  // How long an agent or a phone may stay silent (their sockets answer pings) before it is
  // dropped.
  std::chrono::seconds idleLimit{60};
};

class BrokerApp {
 public:
  BrokerApp(std::unique_ptr<BrokerStore> store, BrokerSettings settings,
            const EmbeddedTree& cockpit);
  ~BrokerApp();

  const http::Router& router() const { return router_; }
  BrokerStore& store() { return *store_; }
  RelayHub& hub() { return hub_; }
  http::Guards& guards() { return guards_; }

 private:
  void registerRoutes();
  // The owner signed in on this request (its token or session cookie), if any.
  std::optional<std::string> ownerOf(const http::Context& ctx);
  std::int64_t unixNow() const;

  void handleHealthz(http::Context& ctx);
  void handleRelayStatus(http::Context& ctx);
  boost::asio::awaitable<void> handleLogin(http::Context& ctx);
  boost::asio::awaitable<void> handleLogout(http::Context& ctx);
  boost::asio::awaitable<void> handleGeneratePin(http::Context& ctx);
  boost::asio::awaitable<void> handleClaim(http::Context& ctx);
  boost::asio::awaitable<void> handleListDevices(http::Context& ctx);
  boost::asio::awaitable<void> handleRevokeDevice(http::Context& ctx);
  void handleCockpit(http::Context& ctx);
  boost::asio::awaitable<void> serveAgent(http::Context& ctx, boost::beast::tcp_stream& stream);
  boost::asio::awaitable<void> servePhone(http::Context& ctx, boost::beast::tcp_stream& stream);

  const BrokerSettings settings_;
  std::unique_ptr<BrokerStore> store_;
  const EmbeddedTree& cockpit_;
  BlockingPool pool_{2};
  http::Guards guards_;
  // The owners' signed-in browsers, kept in the store.
  http::BrowserSessionStore browserSessionStore_;
  http::Router router_;
  http::RouteTable routes_;
  RelayHub hub_;
  std::mutex limitsMu_;
  ClaimLimiter claimLimits_;
  // Agent connection attempts: a daemon redials every few seconds at worst, and many may share
  // one address behind a NAT.
  ClaimLimiter agentDialLimits_{120, 20000, std::chrono::seconds(60)};
};

}  // namespace tl::broker
