// OutputQueue: one viewer's share of a session's output, bounded in bytes. The session appends
// every chunk it reads; the viewer takes them in order. A viewer that falls too far behind loses
// its backlog as a whole and is marked behind: it then draws a snapshot of the screen instead,
// and never a stream with holes in it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tl::pty {

using OutputChunk = std::shared_ptr<const std::string>;

// Bytes a viewer may have waiting before the session stops reading for it (for a short while).
inline constexpr std::size_t kViewerQueueBytes = 1 << 20;
// Beyond this the viewer falls behind at once: one reader's turn adds at most 64 KiB.
inline constexpr std::size_t kViewerQueueHardBytes = kViewerQueueBytes + (256 << 10);

// Sent in front of the snapshot that resynchronises a viewer which fell behind: a private OSC
// that terminals ignore and the Cockpit notices.
inline constexpr std::string_view kResyncMark = "\x1b]7731;resync\x07";

class OutputQueue {
 public:
  explicit OutputQueue(const boost::asio::any_io_executor& ex);

  // Session side, under the session's lock.
  // Appends a chunk unless the viewer is behind; past the hard bound it falls behind instead.
  void push(OutputChunk chunk);
  // While the queue is at its bound: since when it has been full, not having drained to half
  // of it in between (a viewer that reads a trickle stays full). Nullopt under the bound.
  std::optional<std::chrono::steady_clock::time_point> fullSince() const;
  // Drops the backlog: the viewer resynchronises once it can.
  void fallBehind();
  // The viewer has drawn a snapshot: chunks are queued again from here.
  void resynced();
  // Whether the viewer was resynchronised less than `within` ago.
  bool resyncedWithin(std::chrono::steady_clock::duration within) const;
  // Called, from the viewer's thread, when a take brings a full queue back under its bound.
  void setOnRoom(std::function<void()> onRoom);

  // Viewer side, from any one thread.
  // The next chunk, or null when none waits.
  OutputChunk take();
  bool behind() const;
  bool closed() const;
  std::size_t bytes() const;
  // Completes once a chunk may wait, the viewer fell behind, or (with an error) the queue closed.
  template <typename WaitToken>
  auto async_wait(WaitToken&& token) {
    return bell_.async_receive(std::forward<WaitToken>(token));
  }

  void close();

 private:
  void ring();

  mutable std::mutex mu_;
  std::deque<OutputChunk> chunks_;
  std::size_t bytes_ = 0;
  bool behind_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point resyncedAt_{};
  std::optional<std::chrono::steady_clock::time_point> fullSince_;
  std::function<void()> onRoom_;
  // Rung when there is something new for a waiting viewer; one ring stands for any number.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace tl::pty
