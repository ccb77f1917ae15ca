// The events socket: after authentication it only writes; what the client sends is ignored.
#include "server/events.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>

#include "core/json_writer.h"
#include "server/ws_auth.h"

namespace tl {
namespace asio = boost::asio;

void EventHub::broadcastEvent(std::string_view type, std::string_view dataJson) {
  json::Writer w;
  w.beginObject().key("data").raw(dataJson).field("type", type).endObject();
  // Encoded once, before the lock is taken; the queues all share this one immutable string.
  auto message = std::make_shared<const std::string>(w.take());
  // A shared lock is enough, since the set is only read here and the channels do their own
  // locking; subscribe and unsubscribe change the set and take it exclusively.
  std::shared_lock lock(eventMu);
  for (const auto& q : eventChans) {
    // With 32 messages waiting, the 33rd offer fails and closes the queue. The queue stays in the
    // set until its socket's handler unsubscribes it.
    if (!q->try_send(boost::system::error_code{}, message)) q->close();
  }
}

std::shared_ptr<EventHub::Queue> EventHub::subscribe(const asio::any_io_executor& ex) {
  auto q = std::make_shared<Queue>(ex, kQueueCapacity);
  std::unique_lock lock(eventMu);
  eventChans.insert(q);
  return q;
}

void EventHub::unsubscribe(const std::shared_ptr<Queue>& q) {
  std::unique_lock lock(eventMu);
  eventChans.erase(q);
  // The erase dropped the set's reference; the caller's pointer still keeps the queue alive for
  // this call.
  q->close();
}

std::size_t EventHub::subscriberCount() const {
  std::shared_lock lock(eventMu);
  return eventChans.size();
}

asio::awaitable<void> handleEventsWS(http::Guards& guards, std::shared_ptr<EventHub> hub,
                                     http::Context& ctx, boost::beast::tcp_stream& stream) {
  if (!co_await http::wsCheckLockout(guards, ctx, stream)) co_return;
  auto ws = co_await http::wsUpgradeAndAuthenticate(guards, ctx, stream);
  if (!ws) co_return;
  auto queue = hub->subscribe(ws->get_executor());
  // A destructor does the unsubscribing, so it also happens when a write throws or the suspended
  // coroutine is destroyed.
  struct Unsubscribe {
    std::shared_ptr<EventHub> hub;
    std::shared_ptr<EventHub::Queue> q;
    ~Unsubscribe() { hub->unsubscribe(q); }
  } unsubscribe{hub, queue};

  ws->text(true);
  boost::system::error_code ec;
  for (;;) {
    auto message = co_await queue->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !message) break;
    co_await ws->async_write(asio::buffer(*message), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // Only the hub closes the queue while this socket is served: the client fell behind.
  if (ec == asio::experimental::error::channel_closed) {
    namespace websocket = boost::beast::websocket;
    // A failed write leaves a different error in ec and skips this close handshake, going straight
    // to closing the socket.
    co_await ws->async_close(
        websocket::close_reason(static_cast<websocket::close_code>(kCloseEventsBehind),
                                "events fell behind"),
        asio::redirect_error(asio::use_awaitable, ec));
  }
  boost::beast::get_lowest_layer(*ws).socket().close(ec);
}

}  // namespace tl
