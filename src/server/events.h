// Event broadcast to the clients of /ws/events: one bounded queue per socket, offers never wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "server/http_types.h"

namespace tl {

namespace http {
class Guards;
}

// The close code of an events socket whose client fell too far behind to be sent every event.
inline constexpr std::uint16_t kCloseEventsBehind = 4002;

class EventHub {
 public:
  using Message = std::shared_ptr<const std::string>;
  using Queue =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;
  static constexpr std::size_t kQueueCapacity = 32;

  // Sends {"data":<dataJson>,"type":<type>} to every subscriber. A subscriber whose queue is
  // full would miss the event and show stale lists: its queue is closed instead, and its socket
  // ends with kCloseEventsBehind (the Cockpit reconnects and reloads). `dataJson` is encoded JSON.
  void broadcastEvent(std::string_view type, std::string_view dataJson);

  std::shared_ptr<Queue> subscribe(const boost::asio::any_io_executor& ex);
  // Removes and closes the queue; its receiver wakes with an error.
  void unsubscribe(const std::shared_ptr<Queue>& q);
  std::size_t subscriberCount() const;

 private:
  mutable std::shared_mutex eventMu;
  std::unordered_set<std::shared_ptr<Queue>> eventChans;
};

// GET /ws/events: authenticate, subscribe, and forward every event as one text message. The
// socket keeps the hub alive: a suspended handler may be destroyed after the server.
boost::asio::awaitable<void> handleEventsWS(http::Guards& guards, std::shared_ptr<EventHub> hub,
                                            http::Context& ctx, boost::beast::tcp_stream& stream);

}  // namespace tl
