// The thread that parses every session's output into its screen model, beside the I/O thread: a
// model is slower than a terminal, so its work must not hold up the sockets.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace tl::pty {

// One thread for the whole process, started on first use and never stopped: sessions may post
// to it until the very end, whatever owns them.
boost::asio::any_io_executor modelThreadExecutor();

}  // namespace tl::pty
