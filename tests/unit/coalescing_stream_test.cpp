// Gathered WebSocket writes over real loopback TCP: a peer that starts reading late still gets
// every message whole and in order, whether the WebSocket layer framed it or it was appended
// as a frame of its own, a pong for each of its pings, and the close frame last.
#include "server/coalescing_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <thread>

#include "server/ws_frame.h"
#include "support/wait_until.h"

namespace tl::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Message i: its number, then a filler whose length and letters depend on i, so a lost, split,
// merged or reordered message shows.
std::string message(int i) {
  std::string m = std::to_string(i) + ":";
  // Now and then one over 64 KiB, which takes the longest length form.
  const std::size_t filler = i % 700 == 5 ? 70000 : static_cast<std::size_t>(i * 37 % 9000);
  m.append(filler, static_cast<char>('a' + i % 26));
  return m;
}

constexpr int kMessages = 3000;  // about 13 MB: more than loopback buffers hold unread

// Both ends' socket buffers start at the kernel's smallest (it raises 1 byte to its minimum of
// a few KiB), so the kernel holds little of what the server writes: once the server has produced
// more than kHeldBack, the rest is waiting in its stream behind a full socket.
constexpr int kTinySocketBuffer = 1;
constexpr std::size_t kHeldBack = 48 * 1024;

asio::awaitable<void> serve(tcp::acceptor& acceptor, std::atomic<std::size_t>& produced) {
  boost::system::error_code ec;
  tcp::socket socket = co_await acceptor.async_accept(
      asio::make_strand(acceptor.get_executor()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  socket.set_option(asio::socket_base::send_buffer_size(kTinySocketBuffer));
  websocket::stream<CoalescingStream> ws{beast::tcp_stream(std::move(socket))};
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Reading is what answers the peer's pings and its close.
  asio::co_spawn(
      ws.get_executor(),
      [&ws]() -> asio::awaitable<void> {
        beast::flat_buffer b;
        boost::system::error_code e;
        while (!e) co_await ws.async_read(b, asio::redirect_error(asio::use_awaitable, e));
      },
      asio::detached);
  ws.text(true);
  for (int i = 0; i < kMessages && !ec; ++i) {
    std::string m = message(i);
    produced += m.size();
    if (i % 3 != 0) {
      co_await ws.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (!ws.next_layer().append(TextFrameHeader(m.size()).buffer(), asio::buffer(m))) break;
    if (ws.next_layer().backlog() > kCoalesceLimit) {
      co_await ws.next_layer().async_wait_for_room(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_await ws.async_close(websocket::close_code::normal,
                          asio::redirect_error(asio::use_awaitable, ec));
}

TEST(CoalescingStream, LateReaderGetsEveryMessageInOrderThenPongsAndClose) {
  asio::io_context server;
  tcp::acceptor acceptor(server, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::atomic<std::size_t> produced{0};
  asio::co_spawn(server, serve(acceptor, produced), asio::detached);
  std::thread serverThread([&server] { server.run(); });

  asio::io_context client;
  websocket::stream<tcp::socket> ws(client);
  ws.next_layer().open(tcp::v4());
  ws.next_layer().set_option(asio::socket_base::receive_buffer_size(kTinySocketBuffer));
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  timeval limit{10, 0};  // a broken stream fails the test instead of hanging it
  ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ws.handshake("127.0.0.1", "/");
  ws.read_message_max(1 << 20);
  int pongs = 0;
  ws.control_callback([&pongs](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  constexpr int kPings = 5;
  for (int i = 0; i < kPings; ++i) ws.ping({});
  // The server runs far ahead: its writes wait behind a full socket.
  ASSERT_TRUE(tl::test::waitUntil([&] { return produced > kHeldBack; }, std::chrono::seconds(10)));
  ws.next_layer().set_option(asio::socket_base::receive_buffer_size(1 << 20));  // read at speed

  int received = 0;
  bool inOrder = true;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) break;
    inOrder = inOrder && beast::buffers_to_string(buffer.data()) == message(received);
    ++received;
  }
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(received, kMessages);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(pongs, kPings);
  EXPECT_EQ(ws.reason().code, websocket::close_code::normal);

  server.stop();
  serverThread.join();
}

TEST(TextFrameHeader, UsesTheShortestLengthForm) {
  struct Case {
    std::uint64_t size;
    std::string header;
  };
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    const TextFrameHeader header(c.size);
    asio::const_buffer b = header.buffer();
    EXPECT_EQ(std::string(static_cast<const char*>(b.data()), b.size()), c.header) << c.size;
  }
}

}  // namespace
}  // namespace tl::http
