/*
 * Sends frames queued by send() through a single writer coroutine, so no two frame writes overlap
 * on the socket. send() and close() change the shared queue and close code under the mutex, then
 * wake the writer, which empties the queue before it sends a close frame. run() drives reader and
 * writer together: when reading ends, the reader marks the peer as ended and wakes the writer, and
 * the socket is closed once both have returned. A shared_ptr must own the peer before these
 * methods are called, since waking and running use shared_from_this().
 */
#include "broker/ws_peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace tl::broker {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;

WsPeer::WsPeer(std::unique_ptr<http::WebSocket> ws)
    : ws_(std::move(ws)), wakeUp_(ws_->get_executor()) {}

void WsPeer::send(std::string frame, bool binary) {
  {
    std::lock_guard lock(mu_);
    if (closeCode_ != 0 || ended_) return;
    // The limit is 8388608 bytes: with 8388000 queued, a frame of 1000 would make 8389000, so it
    // is dropped and the peer is set to close. Frames already queued are still written first.
    if (queuedBytes_ + frame.size() > kQueueLimit) {
      closeCode_ = kCloseBehind;
      closeReason_ = "fell behind";
    } else {
      queuedBytes_ += frame.size();
      frames_.push_back({std::move(frame), binary});
    }
  }
  wake();
}

void WsPeer::close(std::uint16_t code, std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (closeCode_ != 0) return;
    closeCode_ = code;
    closeReason_ = std::move(reason);
  }
  wake();
}

void WsPeer::wake() {
  // The cancel is posted to the socket's executor because a timer must not be used from two
  // threads at once. The captured pointer keeps the peer alive until it has run.
  asio::post(ws_->get_executor(), [self = shared_from_this()] { self->wakeUp_.cancel(); });
}

asio::awaitable<void> WsPeer::writeLoop() {
  boost::system::error_code ec;
  for (;;) {
    std::optional<Frame> frame;
    std::uint16_t code = 0;
    std::string reason;
    {
      std::lock_guard lock(mu_);
      if (ended_) co_return;
      if (!frames_.empty()) {
        frame = std::move(frames_.front());
        frames_.pop_front();
        // A frame being written no longer counts towards the limit.
        queuedBytes_ -= frame->data.size();
      } else {
        code = closeCode_;
        reason = closeReason_;
      }
    }
    if (frame) {
      ws_->binary(frame->binary);
      co_await ws_->async_write(asio::buffer(frame->data),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      continue;
    }
    if (code != 0) {
      // What was queued before the close has been written; the close frame follows it.
      co_await ws_->async_close(
          websocket::close_reason(static_cast<websocket::close_code>(code), reason),
          asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    // With nothing to do, the writer waits without a deadline until a cancel ends the wait. The
    // resulting error in ec is ignored on purpose: the loop simply reads the shared state again.
    wakeUp_.expires_at(asio::steady_timer::time_point::max());
    co_await wakeUp_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> WsPeer::run(OnMessage onMessage, std::chrono::seconds idleLimit) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = idleLimit;
  timeouts.keep_alive_pings = true;
  ws_->set_option(timeouts);

  // Keeps the peer alive for as long as this coroutine runs, even if its other owners let go.
  auto self = shared_from_this();
  auto reader = [this, &onMessage]() -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      buffer.clear();
      co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      onMessage(boost::beast::buffers_to_string(buffer.data()), !ws_->got_text());
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    wakeUp_.cancel();
  };
  co_await (reader() && writeLoop());
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(*ws_).socket().close(ignored);
}

}  // namespace tl::broker
