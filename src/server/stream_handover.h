// Moves an accepted connection to another executor, so that a socket whose work belongs to
// something else (a terminal session's strand) runs there with it, without a hop between
// threads for every message.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <optional>

namespace tl::http {

// The same open connection, its operations now completing on `ex`; `stream` is left closed.
// Nothing may be pending on `stream`. nullopt when the descriptor could not be moved (the
// connection is then closed).
std::optional<boost::beast::tcp_stream> handOverStream(boost::beast::tcp_stream& stream,
                                                       const boost::asio::any_io_executor& ex);

}  // namespace tl::http
