// The relay settings and pairing API: status, pairing with a PIN, switching the relay on and
// off, forgetting the pairing; and the start and stop of the relay client task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "relay/relay_client.h"
#include "relay/relay_config.h"
#include "server/http_types.h"
#include "server/route_table.h"
#include "server/services.h"

namespace tl::relay {

class RelayApi {
 public:
  // Takes the relay settings from the daemon's settings and starts the client when the relay
  // is switched on and paired.
  RelayApi(Services& services, RelayTimings timings = {});
  // Stops the client; a task that is still ending keeps only the shared state alive.
  ~RelayApi();
  RelayApi(const RelayApi&) = delete;
  RelayApi& operator=(const RelayApi&) = delete;

  void registerRoutes(http::RouteTable& routes);

  // Starts a client task with a fresh stop queue, closing the previous task's queue.
  void startRelayClient();
  // Tells the running task to end and marks the relay as not connected; does not wait.
  void stopRelayClient();

  const std::shared_ptr<RelayState>& state() const { return state_; }

 private:
  void handleRelayStatus(http::Context& ctx);
  boost::asio::awaitable<void> handleRelayPair(http::Context& ctx);
  boost::asio::awaitable<void> handleRelayConnect(http::Context& ctx);
  boost::asio::awaitable<void> handleRelayDisconnect(http::Context& ctx);
  boost::asio::awaitable<void> handleRelayUnpair(http::Context& ctx);
  // saveRelayConfig on the blocking pool. On failure it is logged and `ctx` gets the error
  // reply; false then.
  boost::asio::awaitable<bool> save(http::Context& ctx, const RelayConfig& config);

  Services& services_;
  const RelayTimings timings_;
  const std::string defaultBrokerURL_;  // the broker pairing falls back to and the guides name
  std::shared_ptr<RelayState> state_;
};

// The status a broker's refusal of a claim is answered with: its own status when it is a
// client or server error the Cockpit can show; 502 for anything else (and for 401, which the
// Cockpit would take for its own sign-in expiring).
http::Status claimRefusalStatus(long brokerStatus);

}  // namespace tl::relay
