// One WebSocket of the broker, an agent link or a phone. Frames for it may be queued from any
// thread and are written by its own writer; a close with a code may be asked for from anywhere.
// Its queue is bounded: a peer that does not read is closed rather than buffered without end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/ws_auth.h"

namespace tl::broker {

// Close codes the broker sends.
inline constexpr std::uint16_t kCloseRefused = 4003;   // device unknown, revoked, or not yours
inline constexpr std::uint16_t kCloseReplaced = 4009;  // a newer link of the same device
inline constexpr std::uint16_t kCloseBehind = 4010;    // the peer did not read its frames
inline constexpr std::uint16_t kCloseTooMany = 4029;   // too many messages

class WsPeer : public std::enable_shared_from_this<WsPeer> {
 public:
  static constexpr std::size_t kQueueLimit = 8 << 20;  // bytes waiting for a slow reader

  explicit WsPeer(std::unique_ptr<http::WebSocket> ws);

  // Queues a frame: binary for terminal output, text otherwise.
  void send(std::string frame, bool binary = false);
  // Sends a close frame with `code` after what is queued, and ends the peer.
  void close(std::uint16_t code, std::string reason);

  using OnMessage = std::function<void(std::string message, bool binary)>;
  // Serves the socket until it ends, handing each message it sends to `onMessage` on its strand.
  // A peer silent for `idleLimit` (the socket answers the broker's pings) is dropped.
  boost::asio::awaitable<void> run(OnMessage onMessage, std::chrono::seconds idleLimit);

 private:
  struct Frame {
    std::string data;
    bool binary = false;
  };
  boost::asio::awaitable<void> writeLoop();
  void wake();

  std::unique_ptr<http::WebSocket> ws_;
  boost::asio::steady_timer wakeUp_;
  std::mutex mu_;
  std::deque<Frame> frames_;
  std::size_t queuedBytes_ = 0;
  std::uint16_t closeCode_ = 0;  // set once a close was asked for
  std::string closeReason_;
  bool ended_ = false;  // the reader is done: the writer stops too
};

}  // namespace tl::broker
