#include "relay/relay_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "core/utf8_stream.h"
#include "relay/as_tuple.h"

namespace tl::relay {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

Connection::Connection(asio::any_io_executor ex, const RelayTimings& timings,
                       std::shared_ptr<StopQueue> stop)
    : timings_(timings),
      stop_(std::move(stop)),
      watchdog_(ex),
      done_(std::make_shared<DoneQueue>(ex)),
      writeLock_(ex, 1),
      readDeadline_(SteadyClock::now() + timings.readDeadline) {}

asio::awaitable<void> Connection::runWatchdog(std::shared_ptr<Connection> self) {
  for (;;) {
    auto now = SteadyClock::now();
    if (closed_) co_return;
    if (now >= readDeadline_ || (writing_ && now >= writeDeadline_)) {
      close();
      co_return;
    }
    auto next = readDeadline_;
    if (writing_) next = std::min(next, writeDeadline_);
    watchdog_.expires_at(next);
    auto r = co_await (watchdog_.async_wait(tuple) || done_->async_receive(tuple) ||
                       stop_->async_receive(tuple));
    if (r.index() == 1) co_return;
    if (r.index() == 2) {
      close();
      co_return;
    }
  }
}

void Connection::setReadDeadline(SteadyClock::duration d) {
  readDeadline_ = SteadyClock::now() + d;
  if (readDeadline_ < watchdog_.expiry()) watchdog_.cancel();
}

asio::awaitable<bool> Connection::send(std::string_view text) {
  if (closed_) co_return false;
  if (bool locked = co_await lockWrites(); !locked) co_return false;
  beginWrite();
  auto ec = co_await socket_->write(text);
  endWrite();
  co_return !ec;
}

asio::awaitable<bool> Connection::sendPing() {
  if (closed_) co_return false;
  if (bool locked = co_await lockWrites(); !locked) co_return false;
  beginWrite();
  auto ec = co_await socket_->ping();
  endWrite();
  co_return !ec;
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (socket_) socket_->close();
}

void Connection::finish() {
  if (!finished_) {
    finished_ = true;
    done_->close();
  }
  attach(nullptr);
  close();
}

void Connection::attach(std::shared_ptr<pty::PTYSession> session) {
  std::lock_guard lock(relaySubMu_);
  if (subQueue_) {
    subSession_->Unsubscribe(subQueue_);
    subSession_.reset();
    subQueue_.reset();
  }
  if (!session || finished_) return;
  subQueue_ = session->Subscribe();
  subSession_ = session;
  asio::co_spawn(watchdog_.get_executor(), forward(shared_from_this(), session, subQueue_),
                 asio::detached);
}

// Taken at once when free (the usual case while output streams), else waited for without
// holding the strand. False, and not held, when the connection closed meanwhile.
asio::awaitable<bool> Connection::lockWrites() {
  if (!writeLock_.try_send(error_code())) {
    auto [ec] = co_await writeLock_.async_send(error_code(), tuple);
    if (ec) co_return false;
  }
  if (closed_) {
    writeLock_.try_receive([](error_code) {});
    co_return false;
  }
  co_return true;
}

void Connection::beginWrite() {
  writing_ = true;
  writeDeadline_ = SteadyClock::now() + timings_.writeDeadline;
  if (writeDeadline_ < watchdog_.expiry()) watchdog_.cancel();
}

void Connection::endWrite() {
  writing_ = false;
  writeLock_.try_receive([](error_code) {});
}

// Sends each output chunk of the subscription as one text frame of valid UTF-8. When the queue
// fell behind, everything sent before has been written: the viewer is redrawn from a snapshot
// of the screen, and the stream goes on from there.
asio::awaitable<void> Connection::forward(std::shared_ptr<Connection> self,
                                          std::shared_ptr<pty::PTYSession> session,
                                          std::shared_ptr<pty::OutputQueue> queue) {
  Utf8Stream utf8;
  std::string scratch;
  for (;;) {
    if (finished_ || !stop_->is_open() || queue->closed()) co_return;
    if (queue->behind()) {
      utf8 = Utf8Stream();  // what it held back belongs to the output that was dropped
      std::string screen(pty::kResyncMark);
      screen += session->Resync(queue);
      if (bool ok = co_await send(screen); !ok) co_return;
      continue;
    }
    pty::OutputChunk chunk = queue->take();
    if (!chunk) {
      auto [ec] = co_await queue->async_wait(tuple);
      if (ec) co_return;
      continue;
    }
    std::string_view text = utf8.feed(*chunk, scratch);
    if (text.empty()) continue;  // only the start of a character so far
    if (bool ok = co_await send(text); !ok) co_return;
  }
}

}  // namespace tl::relay
