// Connection hand-over between executors: the descriptor leaves one socket object for another.
#include "server/stream_handover.h"

#include <unistd.h>

namespace tl::http {
namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<boost::beast::tcp_stream> handOverStream(boost::beast::tcp_stream& stream,
                                                       const asio::any_io_executor& ex) {
  tcp::socket& from = stream.socket();
  boost::system::error_code ec;
  // Read while the old socket still owns the descriptor; assign() below needs the protocol, IPv4
  // or IPv6.
  const tcp::endpoint local = from.local_endpoint(ec);
  if (ec) {
    from.close(ec);
    return std::nullopt;
  }
  const int fd = from.release(ec);
  if (ec) {
    from.close(ec);
    return std::nullopt;
  }
  tcp::socket to(ex);
  // After release() no object owns the descriptor until this succeeds, so the failure path must
  // close it by hand.
  to.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  // The new stream starts without a deadline; an expiry set on the old one does not carry over.
  return boost::beast::tcp_stream(std::move(to));
}

}  // namespace tl::http
