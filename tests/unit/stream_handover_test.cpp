// Handing a connection over to another executor: the same peer, the new executor, nothing of
// the old socket object left open.
#include "server/stream_handover.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <string>

namespace tl::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Moves a live loopback connection from one strand to another and checks that it is still the same
// connection. A client connects, the accepted stream is handed over, and bytes then travel both
// ways through the new stream while the old one is closed. The second test gives an unopened
// stream and expects no result.
TEST(StreamHandover, ConnectionKeepsItsPeerOnTheNewExecutor) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ioc);
  // The system completes the connection from the listen queue, so this blocking call returns
  // before accept and ioc need not run.
  client.connect(acceptor.local_endpoint());
  auto accepted = asio::make_strand(ioc);
  boost::beast::tcp_stream stream(acceptor.accept(accepted));
  // The peer is read now because the old socket is closed after the handover.
  const auto peer = stream.socket().remote_endpoint();

  auto target = asio::make_strand(ioc);
  std::optional<boost::beast::tcp_stream> moved = handOverStream(stream, target);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(stream.socket().is_open());
  EXPECT_TRUE(moved->get_executor() == asio::any_io_executor(target));
  EXPECT_EQ(moved->socket().remote_endpoint(), peer);

  // Both directions still carry bytes.
  asio::write(client, asio::buffer(std::string("ping")));
  std::string got(4, '\0');
  asio::read(moved->socket(), asio::buffer(got));
  EXPECT_EQ(got, "ping");
  asio::write(moved->socket(), asio::buffer(std::string("pong")));
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(got, "pong");
}

TEST(StreamHandover, ClosedConnectionIsNotHandedOver) {
  asio::io_context ioc;
  boost::beast::tcp_stream closed(ioc);
  EXPECT_FALSE(handOverStream(closed, ioc.get_executor()));
}

}  // namespace
}  // namespace tl::http
