// A small blocking WebSocket client (Boost.Beast) for the terminal benchmarks, plus the session
// REST calls that go with it. One client per thread; each owns its io_context.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "bench_support.h"

namespace tlbench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class WsClient {
 public:
  // Headers sent with the upgrade besides the subprotocol.
  void setHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    headers_ = std::move(headers);
  }

  // Connects to 127.0.0.1:port and upgrades; `protocols` is the Sec-WebSocket-Protocol value.
  bool connect(unsigned short port, const std::string& target, const std::string& protocols) {
    ws_.emplace(ioc_);
    auto& tcp = beast::get_lowest_layer(*ws_);
    beast::error_code ec;
    tcp.expires_after(std::chrono::seconds(5));
    tcp.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    ws_->set_option(
        websocket::stream_base::decorator([protocols, this](websocket::request_type& req) {
          if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
          for (const auto& [name, value] : headers_) req.set(name, value);
        }));
    ws_->read_message_max(8 << 20);
    ws_->handshake("127.0.0.1:" + std::to_string(port), target, ec);
    tcp.expires_never();
    return !ec;
  }

  // Sends one message and waits (bounded) until it is written; a pending read may complete
  // meanwhile and is kept for read().
  bool send(std::string_view data, bool text = false) {
    bool written = false;
    beast::error_code result;
    ws_->text(text);
    ws_->async_write(asio::buffer(data.data(), data.size()),
                     [&](beast::error_code ec, std::size_t) {
                       result = ec;
                       written = true;
                     });
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!written && Clock::now() < deadline) runOne(deadline);
    return written && !result;
  }

  // The next message, valid until the next call; nullopt on close or error, or when `timeout`
  // passes (the read then stays pending and the next call continues it).
  std::optional<std::string_view> read(std::chrono::milliseconds timeout) {
    if (consume_) {
      buffer_.consume(buffer_.size());
      consume_ = false;
    }
    if (!pending_) {
      pending_ = true;
      done_ = false;
      ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        error_ = ec;
        done_ = true;
      });
    }
    auto deadline = Clock::now() + timeout;
    while (!done_) {
      if (Clock::now() >= deadline) return std::nullopt;
      runOne(deadline);
    }
    pending_ = false;
    if (error_) {
      closed_ = true;
      return std::nullopt;
    }
    consume_ = true;
    auto data = buffer_.cdata();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  }

  bool closed() const { return closed_; }

  // Sends a close frame (1000) and waits, bounded, for the server's answer, then drops the
  // connection; true when the server answered in time.
  bool closeGracefully(std::chrono::milliseconds limit) {
    if (!ws_) return false;
    bool done = false;
    beast::error_code result;
    ws_->async_close(websocket::close_code::normal, [&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    auto deadline = Clock::now() + limit;
    while (!done && Clock::now() < deadline) runOne(deadline);
    bool answered = done && !result;
    close();
    // An unfinished close completes as aborted once the socket is gone; let it finish here,
    // while what its handler refers to still exists.
    ioc_.restart();
    ioc_.poll();
    return answered;
  }

  // Drops the connection without a close frame, as a crashed or unplugged client would.
  void close() {
    if (!ws_) return;
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).socket().close(ec);
    ws_.reset();
  }

  ~WsClient() { close(); }

 private:
  void runOne(Clock::time_point deadline) {
    if (ioc_.stopped()) ioc_.restart();
    ioc_.run_one_until(deadline);
  }

  asio::io_context ioc_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
  bool pending_ = false;
  bool done_ = false;
  bool consume_ = false;
  bool closed_ = false;
  beast::error_code error_;
};

// Escapes `s` as the inside of a JSON string.
inline std::string jsonEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// POST /api/sessions; the new session's ID, or nullopt (with the reply in `error`).
inline std::optional<std::string> createSession(const Daemon& d, const std::string& command,
                                                const std::string& cwd, std::string* error) {
  std::string body = "{\"name\":\"bench\",\"command\":\"" + jsonEscape(command) + "\",\"cwd\":\"" +
                     jsonEscape(cwd) + "\"}";
  HttpReply r = httpRequest(d.port(), "POST", "/api/sessions", body, {d.bearer()});
  auto at = r.body.find("\"id\":\"");
  if (r.status != 200 || at == std::string::npos) {
    if (error) *error = std::to_string(r.status) + " " + r.body;
    return std::nullopt;
  }
  at += 6;
  return r.body.substr(at, r.body.find('"', at) - at);
}

inline bool typeInto(const Daemon& d, const std::string& id, std::string_view text) {
  std::string body = "{\"data\":\"" + jsonEscape(text) + "\"}";
  return httpRequest(d.port(), "POST", "/api/sessions/" + id + "/input", body, {d.bearer()})
             .status == 200;
}

inline void deleteSession(const Daemon& d, const std::string& id) {
  httpRequest(d.port(), "DELETE", "/api/sessions/" + id, {}, {d.bearer()});
}

inline bool attachTerminal(WsClient& ws, const Daemon& d, const std::string& id) {
  return ws.connect(d.port(), "/ws/terminal/" + id, "tide-loom-v1, auth-" + d.token());
}

}  // namespace tlbench
