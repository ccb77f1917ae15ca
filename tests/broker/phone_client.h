// A phone's WebSocket to the broker over TLS, trusting the test authority. Blocking, with a
// receive limit on the socket so that a test that waits in vain fails instead of hanging.
#pragma once

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <string>

#include "support/http_client.h"

namespace tl::test {

class PhoneClient {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  explicit PhoneClient(const std::string& caFile) : tls_(boost::asio::ssl::context::tls_client) {
    tls_.load_verify_file(caFile);
    tls_.set_verify_mode(boost::asio::ssl::verify_peer);
  }

  // The upgrade; false with refusedStatus set when the broker answered it with a status.
  bool connect(unsigned short port, const std::string& target, const Headers& headers) {
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    ws_ = std::make_unique<Stream>(ioc_, tls_);
    auto& socket = beast::get_lowest_layer(*ws_);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    timeval limit{10, 0};
    ::setsockopt(socket.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_->next_layer().handshake(boost::asio::ssl::stream_base::client, ec);
    if (ec) return false;
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    websocket::response_type res;
    ws_->handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) {
      refusedStatus = static_cast<int>(res.result_int());
      return false;
    }
    return true;
  }

  bool send(const std::string& text) {
    boost::system::error_code ec;
    ws_->text(true);
    ws_->write(boost::asio::buffer(text), ec);
    return !ec;
  }

  // The next message, or nullopt when the socket ended (closeCode then holds its code).
  std::optional<Message> read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_->read(buffer, ec);
    if (ec) {
      closeCode = ws_->reason().code;
      return std::nullopt;
    }
    return Message{boost::beast::buffers_to_string(buffer.data()), !ws_->got_text()};
  }

  // Reads until a message holds `pred`; nullopt when the socket ended first.
  template <class Pred>
  std::optional<Message> readUntil(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
      auto m = read();
      if (!m || pred(*m)) return m;
    }
    return std::nullopt;
  }

  int refusedStatus = 0;
  int closeCode = 0;

 private:
  using Stream =
      boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  std::unique_ptr<Stream> ws_;
};

}  // namespace tl::test
