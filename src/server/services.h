// The services bundle every feature receives: what it may use of the daemon, and nothing of
// the other features.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/clock.h"
#include "server/blocking_pool.h"
#include "server/settings.h"

namespace tl {

namespace http {
class Guards;
}
namespace pty {
class PTYManager;
}
class EventHub;

struct Services {
  boost::asio::io_context& ioc;  // the I/O threads: never block here
  BlockingPool& pool;            // blocking work: `co_await pool.run(...)`
  const DaemonSettings& settings;
  http::Guards& guards;
  std::shared_ptr<EventHub> events;  // shared: event sockets may outlive the daemon object
  pty::PTYManager& sessions;
  const Clock& clock;  // wall time for creation times, IDs and resets
};

}  // namespace tl
