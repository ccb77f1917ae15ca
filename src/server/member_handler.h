// Route handlers bound to a feature's member functions: plain ones answer at once, coroutine
// ones may wait (on the blocking-work pool, on a session).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"

namespace tl::http {

template <class Feature>
Handler bindHandler(Feature* self, void (Feature::*method)(Context&)) {
  return [self, method](Context& ctx) { (self->*method)(ctx); };
}

template <class Feature>
AsyncHandler bindHandler(Feature* self, boost::asio::awaitable<void> (Feature::*method)(Context&)) {
  return [self, method](Context& ctx) { return (self->*method)(ctx); };
}

}  // namespace tl::http
