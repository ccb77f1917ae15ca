// Minimal blocking HTTP and WebSocket clients for tests, over 127.0.0.1.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tl::test {

struct HttpResult {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (auto it = headers.find(name); it != headers.end() && it->name_string() == name; ++it) {
      out.emplace_back(it->value());
    }
    for (const auto& f : headers) {
      if (boost::beast::iequals(f.name_string(), name) && out.empty()) out.emplace_back(f.value());
    }
    return out;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection. `target` is sent as written (no normalisation).
HttpResult httpRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body = {}, const Headers& headers = {});
// The same over TLS, trusting only the authority in `caFile`.
HttpResult httpsRequest(unsigned short port, const std::string& caFile, const std::string& method,
                        const std::string& target, const std::string& body = {},
                        const Headers& headers = {});

// A WebSocket client connection with a read deadline per call.
class WsClient {
 public:
  // Limits the socket's receive buffer (SO_RCVBUF) of the next connect(), so that a client
  // that stops reading pushes back on the server quickly.
  void setReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
  // Performs the handshake; `protocols` becomes Sec-WebSocket-Protocol when non-empty.
  // On a refused upgrade, `refusedStatus` holds the HTTP status and connect() returns false.
  bool connect(unsigned short port, const std::string& target, const std::string& protocols = {},
               const Headers& headers = {});
  int refusedStatus() const { return refusedStatus_; }
  std::string refusedBody() const { return refusedBody_; }
  std::string selectedProtocol() const { return selectedProtocol_; }

  // Send one message; false when the write failed or did not finish within 30 s.
  bool sendText(const std::string& text);
  bool sendBinary(const std::string& bytes);
  // Reads one message; nullopt on close, error or when `timeout` passes. A read that timed out
  // stays pending, so the connection remains usable and the next read() picks it up.
  std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the last read() ended by its timeout (the connection is still open then).
  bool lastReadTimedOut() const { return timedOut_; }
  // Whether the last message read was a text frame.
  bool lastWasText() const { return lastText_; }
  // The close code seen by the last failed read (0 when none).
  int closeCode() const;
  std::string closeReason() const;
  void close();

 private:
  struct PendingRead;
  bool send(const std::string& data, bool text);

  boost::asio::io_context ioc_;
  std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
  std::shared_ptr<PendingRead> pending_;
  int receiveBuffer_ = 0;
  int refusedStatus_ = 0;
  std::string refusedBody_;
  std::string selectedProtocol_;
  bool lastText_ = false;
  bool timedOut_ = false;
};

// Reads messages until `pred` holds for one of them or `timeout` passes.
template <class Pred>
std::optional<std::string> readUntil(WsClient& ws, Pred pred,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto m = ws.read(left);
    if (!m) return std::nullopt;
    if (pred(*m)) return m;
  }
  return std::nullopt;
}

}  // namespace tl::test
