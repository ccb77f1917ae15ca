// The HTTP listener: accepts connections and runs each as a coroutine over the router.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/router.h"

namespace tl::http {

struct ListenerLimits {
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  std::chrono::seconds idleTimeout{120};
  std::size_t maxBodyBytes = 1 << 20;
  std::size_t maxHeaderBytes = 64 * 1024;
  // Connections open at once, WebSockets included; 0 means defaultMaxConnections().
  std::size_t maxConnections = 0;
};

// TIDE_LOOM_MAX_CONNECTIONS when it holds a positive number; otherwise half the soft descriptor
// limit (the rest is for terminals, files and child processes), at most 4096.
std::size_t defaultMaxConnections();

class Listener {
 public:
  Listener(boost::asio::io_context& ioc, const Router& router, ListenerLimits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds host:port (an empty host means every interface). Returns the error as
  // "listen tcp host:port: bind: address already in use" and the like.
  std::optional<std::string> listen(const std::string& host, const std::string& port);
  unsigned short port() const;
  // Starts accepting on the io_context; returns at once.
  void start();

 private:
  boost::asio::awaitable<void> acceptLoop();
  void shedOnePending();

  boost::asio::io_context& ioc_;
  const Router& router_;
  ListenerLimits limits_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Shared with the connections, which may end after the listener.
  std::shared_ptr<std::atomic<std::size_t>> openConnections_;
  // Held in reserve: when descriptors run out it is given up for a moment to turn one waiting
  // client away with 503 instead of leaving it hanging.
  int reserveFd_ = -1;
};

}  // namespace tl::http
