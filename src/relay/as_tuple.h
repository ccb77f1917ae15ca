// Awaiting an operation for its (error, result) tuple instead of an exception.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tl::relay {

inline constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tl::relay
