// Write gathering for WebSocket connections: one write in flight, everything later appended
// behind it. All of it runs on the connection's strand, like the WebSocket above it.
#include "server/coalescing_stream.h"

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace tl::http {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Grows without zero-filling: every byte `reserve` hands out is overwritten by a frame at once.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Bytes = std::vector<char, DefaultInitAllocator<char>>;

}  // namespace

struct CoalescingStream::State : std::enable_shared_from_this<State> {
  explicit State(boost::beast::tcp_stream&& s) : stream(std::move(s)) {}

  boost::beast::tcp_stream stream;
  Bytes pending;   // accepted, waiting for the next write
  Bytes inflight;  // being written now
  bool writing = false;
  error_code error;  // once a write failed, every later one fails with it
  // Writers whose bytes are in `pending` beyond the limit, told when a write takes them.
  std::deque<std::pair<WriteHandler, std::size_t>> waiting;
  std::vector<DrainHandler> drained;

  void complete(WriteHandler h, error_code ec, std::size_t n) {
    asio::post(stream.get_executor(), asio::append(std::move(h), ec, n));
  }

  // Hands everything waiting to the socket. Usually the socket takes it all at once, without an
  // operation to wait for; what it does not take leaves in one asynchronous write.
  void startWrite() {
    error_code ec;
    const std::size_t sent = stream.socket().write_some(asio::buffer(pending), ec);
    if (ec && ec != asio::error::would_block) {
      error = ec;
      pending.clear();
      return;
    }
    if (sent == pending.size()) {
      pending.clear();
      if (pending.capacity() > kCoalesceLimit) Bytes().swap(pending);
      return;
    }
    inflight.swap(pending);
    pending.clear();
    writing = true;
    asio::async_write(
        stream, asio::buffer(inflight) + sent,
        [self = shared_from_this()](error_code ec, std::size_t) { self->written(ec); });
  }

  void written(error_code ec) {
    writing = false;
    inflight.clear();
    if (ec) {
      error = ec;
      pending.clear();
    } else if (!pending.empty()) {
      startWrite();
    }
    // Every waiting writer's bytes are now written, in flight, or lost with the error.
    while (!waiting.empty()) {
      complete(std::move(waiting.front().first), error, error ? 0 : waiting.front().second);
      waiting.pop_front();
    }
    if (writing) return;
    // Idle again: a burst's buffers need not be held by a quiet connection.
    if (inflight.capacity() > kCoalesceLimit) Bytes().swap(inflight);
    if (pending.capacity() > kCoalesceLimit) Bytes().swap(pending);
    for (auto& h : drained) asio::post(stream.get_executor(), asio::append(std::move(h), error));
    drained.clear();
  }
};

CoalescingStream::CoalescingStream(boost::beast::tcp_stream&& stream)
    : state_(std::make_shared<State>(std::move(stream))) {
  // A write the socket cannot take at once must return instead of waiting for room.
  error_code ec;
  state_->stream.socket().non_blocking(true, ec);
}

CoalescingStream::~CoalescingStream() {
  if (state_) state_->stream.close();
}

CoalescingStream::executor_type CoalescingStream::get_executor() noexcept {
  return state_->stream.get_executor();
}

CoalescingStream::next_layer_type& CoalescingStream::next_layer() noexcept {
  return state_->stream;
}

asio::mutable_buffer CoalescingStream::reserve(std::size_t n) {
  State& s = *state_;
  if (s.error) return {};  // nothing is kept for a connection that failed
  const std::size_t at = s.pending.size();
  s.pending.resize(at + n);
  return asio::buffer(s.pending.data() + at, n);
}

void CoalescingStream::accepted(std::size_t n, WriteHandler handler) {
  State& s = *state_;
  if (s.error) {
    s.complete(std::move(handler), s.error, 0);
    return;
  }
  if (!s.writing) s.startWrite();
  if (s.pending.size() <= kCoalesceLimit) {
    s.complete(std::move(handler), {}, n);
  } else {
    s.waiting.emplace_back(std::move(handler), n);
  }
}

bool CoalescingStream::append(asio::const_buffer header, asio::const_buffer payload) {
  State& s = *state_;
  if (s.error) return false;
  asio::mutable_buffer room = reserve(header.size() + payload.size());
  asio::buffer_copy(room, std::array<asio::const_buffer, 2>{header, payload});
  if (!s.writing) s.startWrite();
  return true;
}

void CoalescingStream::discardWaiting() {
  state_->pending.clear();
}

std::size_t CoalescingStream::backlog() const {
  return state_->pending.size();
}

void CoalescingStream::waitForRoom(WriteHandler handler) {
  State& s = *state_;
  if (s.error || s.pending.size() <= kCoalesceLimit) {
    s.complete(std::move(handler), s.error, 0);
  } else {
    s.waiting.emplace_back(std::move(handler), 0);
  }
}

void CoalescingStream::whenDrained(DrainHandler handler) {
  State& s = *state_;
  if (s.writing) {
    s.drained.push_back(std::move(handler));
  } else {
    asio::post(s.stream.get_executor(), asio::append(std::move(handler), s.error));
  }
}

void teardown(boost::beast::role_type role, CoalescingStream& stream, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace tl::http
