// The stream under every WebSocket: a TCP stream whose writes are gathered. A write goes to the
// socket at once when none is in flight; while one is, later writes are copied behind it and all
// leave in the next single write, so a socket that is behind sends many small frames per system
// call, in order, control frames the WebSocket layer writes on its own included. Reads pass
// straight through.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace tl::http {

// Bytes a writer may be ahead of the socket before its write waits for the one in flight.
inline constexpr std::size_t kCoalesceLimit = 64 * 1024;

class CoalescingStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;
  using WriteHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DrainHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit CoalescingStream(boost::beast::tcp_stream&& stream);
  CoalescingStream(CoalescingStream&&) = default;
  // Closes the connection, as the TCP stream's own destructor would: the write in flight
  // holds the socket only until it fails.
  ~CoalescingStream();

  executor_type get_executor() noexcept;
  next_layer_type& next_layer() noexcept;

  template <typename MutableBufferSequence, typename ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return next_layer().async_read_some(buffers, std::forward<ReadToken>(token));
  }

  // Completes once the bytes are copied, unless more than kCoalesceLimit bytes wait behind the
  // write in flight: then once that write is done and has taken them.
  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          accept(b, WriteHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Calls `handler` once every accepted byte has been written (or writing failed).
  void whenDrained(DrainHandler handler);

  // Appends `header` and `payload` as one piece behind what is waiting and returns at once: a
  // frame built outside the WebSocket layer leaves whole, between the layer's own frames. On
  // the connection's strand. False once writing has failed (nothing is kept then).
  bool append(boost::asio::const_buffer header, boost::asio::const_buffer payload);
  // Drops what no socket write has taken yet, for a connection about to close: writers waiting
  // on those bytes still complete, and the next bytes go right behind the write in flight.
  void discardWaiting();
  // Bytes accepted that no socket write has taken yet.
  std::size_t backlog() const;
  // Completes once the backlog is at most kCoalesceLimit (at once when it is already), or with
  // the error once writing has failed.
  template <typename WaitToken>
  auto async_wait_for_room(WaitToken&& token) {
    return boost::asio::async_initiate<WaitToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { waitForRoom(WriteHandler(std::move(handler))); }, token);
  }

 private:
  struct State;
  template <typename ConstBufferSequence>
  void accept(const ConstBufferSequence& buffers, WriteHandler handler) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    boost::asio::mutable_buffer room = reserve(n);
    boost::asio::buffer_copy(room, buffers);
    accepted(n, std::move(handler));
  }
  boost::asio::mutable_buffer reserve(std::size_t n);
  void accepted(std::size_t n, WriteHandler handler);
  void waitForRoom(WriteHandler handler);

  std::shared_ptr<State> state_;  // shared with the write in flight
};

// Closing the WebSocket first lets every gathered byte (the close frame among them) leave.
void teardown(boost::beast::role_type role, CoalescingStream& stream,
              boost::system::error_code& ec);

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, CoalescingStream& stream,
                    TeardownHandler&& handler) {
  stream.whenDrained([role, &stream, h = std::forward<TeardownHandler>(handler)](
                         boost::system::error_code) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

}  // namespace tl::http
