// The relay client: one long-lived task that keeps an outbound WebSocket connection to the
// relay broker, proves the device's identity, and lets the broker drive one session at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "pty/session.h"
#include "server/services.h"

namespace tl::relay {

// Closed (never sent on) to tell one client task to end; waiting on it wakes on the close.
using StopQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Every duration the client waits for. The back-off schedule is counted in whole seconds as it
// is logged ("Retrying in 4s"); `scheduleSecond` is how long one of those seconds really lasts,
// so tests can check the schedule without waiting minutes.
struct RelayTimings {
  std::chrono::microseconds scheduleSecond = std::chrono::seconds(1);
  std::chrono::milliseconds dialLimit{10000};        // connect, TLS and upgrade together
  std::chrono::milliseconds handshakeAnswer{10000};  // waiting for "handshake_ok"
  std::chrono::milliseconds readDeadline{60000};     // moved by every message and pong
  std::chrono::milliseconds writeDeadline{10000};
  std::chrono::milliseconds heartbeat{20000};
  std::chrono::milliseconds claimLimit{10000};  // the whole pairing claim
  // Told every wait of the schedule (back-off, refusal waits, the pause after a connection).
  std::function<void(std::chrono::seconds)> onWait;
};

// The relay settings and the client's state; one per daemon, shared with the client tasks so
// a task that is still ending never touches a destroyed owner.
struct RelayState {
  mutable std::shared_mutex relayMu;
  std::string relayBrokerURL;
  std::string relayDeviceID;
  std::string relayToken;
  bool relayEnabled = false;
  bool relayConnected = false;
  bool relayRevoked = false;  // the broker revoked the pairing (4003); cleared by a new one
  std::shared_ptr<StopQueue> relayStopCh;  // the current task's; null after a stop

  bool paired() const { return !relayDeviceID.empty() && !relayToken.empty(); }
};

struct RelayClientArgs {
  std::shared_ptr<StopQueue> stop;
  std::string brokerURL;
  std::string deviceID;
  std::string token;
};

// Connects, serves and reconnects until the stop queue closes or the broker refuses the device
// for good (the relay is then switched off). Run it on a strand of its own.
boost::asio::awaitable<void> runRelayClientLoop(Services& services,
                                                std::shared_ptr<RelayState> state,
                                                RelayTimings timings, RelayClientArgs args);

// Completion of the relay's detached tasks: logs an exception that ended one.
void logRelayTaskFailure(std::exception_ptr e);

}  // namespace tl::relay
