// The broker's TLS, from certificate and key files: each connection's requests are passed over
// loopback to the plain listener with the client's address in X-Forwarded-For, and the answers
// come back with HSTS. A connection that is upgraded (a WebSocket) becomes a pipe both ways.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <string>

namespace tl::broker {

// A server context from PEM files; nullopt with `error` set when they do not load.
std::optional<boost::asio::ssl::context> loadServerTls(const std::string& certFile,
                                                       const std::string& keyFile,
                                                       std::string* error);

class TlsFront {
 public:
  TlsFront(boost::asio::io_context& ioc, boost::asio::ssl::context& tls, unsigned short innerPort);
  std::optional<std::string> listen(const std::string& host, const std::string& port);
  unsigned short port() const;
  void start();

 private:
  boost::asio::awaitable<void> acceptLoop();

  boost::asio::io_context& ioc_;
  boost::asio::ssl::context& tls_;
  const unsigned short innerPort_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tl::broker
