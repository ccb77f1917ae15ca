// Dialing the relay broker: TCP, TLS with the host name checked, and the WebSocket upgrade
// with the device's credentials, giving one connection whatever the transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tl::relay {

using boost::system::error_code;

// One upgraded connection to the broker, plain or over TLS.
class AgentSocket {
 public:
  virtual ~AgentSocket() = default;
  virtual boost::asio::awaitable<error_code> read(boost::beast::flat_buffer& buffer) = 0;
  virtual boost::asio::awaitable<error_code> write(std::string_view text) = 0;
  virtual boost::asio::awaitable<error_code> ping() = 0;
  // Closes the network connection itself; no closing frame is sent.
  virtual void close() = 0;
  // The code of the broker's closing frame, 0 when it sent none.
  virtual int closeCode() const = 0;
};

// Go's wording of a closed connection: "websocket: close 4003 reason".
std::string closeText(int code, std::string_view reason);

struct DialResult {
  std::unique_ptr<AgentSocket> socket;
  std::string error;
  int refusedStatus = 0;  // the HTTP status of a refused upgrade
};

// Connects, runs TLS with the host name checked, and upgrades with the device's credentials;
// all of it within `limit`.
boost::asio::awaitable<DialResult> dialBroker(const std::string& url, const std::string& deviceID,
                                              const std::string& token, bool insecureDev,
                                              std::chrono::milliseconds limit,
                                              const std::function<void()>& onPong);

}  // namespace tl::relay
