// The HTTP listener: accepts connections and runs each as a coroutine over the router.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "server/router.h"

namespace tl::http {

struct ListenerLimits {
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds idleTimeout{120};
  std::size_t maxBodyBytes = 1 << 20;
};

class Listener {
 public:
  Listener(boost::asio::io_context& ioc, const Router& router, ListenerLimits limits = {});

  // Binds host:port (an empty host means every interface). Returns the error as
  // "listen tcp host:port: bind: address already in use" and the like.
  std::optional<std::string> listen(const std::string& host, const std::string& port);
  unsigned short port() const;
  // Starts accepting on the io_context; returns at once.
  void start();

 private:
  boost::asio::awaitable<void> acceptLoop();

  boost::asio::io_context& ioc_;
  const Router& router_;
  ListenerLimits limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tl::http
