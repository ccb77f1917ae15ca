// OutputQueue: a deque of shared chunks with a byte count, and a bell for viewers that wait.
#include "pty/output_queue.h"

#include <utility>

namespace tl::pty {

// The bell holds a single ring, so a ring sent while no viewer waits is kept for its next wait.
OutputQueue::OutputQueue(const boost::asio::any_io_executor& ex) : bell_(ex, 1) {}

void OutputQueue::push(OutputChunk chunk) {
  {
    std::lock_guard lock(mu_);
    if (behind_ || closed_) return;
    // With 1,300,000 bytes waiting, a chunk of 20,000 would pass the bound of 1,310,720, so the
    // backlog and the new chunk are both dropped. Later chunks are refused until resynced().
    if (bytes_ + chunk->size() > kViewerQueueHardBytes) {
      chunks_.clear();
      bytes_ = 0;
      behind_ = true;
      fullSince_.reset();
    } else {
      bytes_ += chunk->size();
      chunks_.push_back(std::move(chunk));
      if (bytes_ >= kViewerQueueBytes && !fullSince_) fullSince_ = std::chrono::steady_clock::now();
    }
  }
  // Rung after a drop as well, so that a waiting viewer wakes and sees that it is behind.
  ring();
}

std::optional<std::chrono::steady_clock::time_point> OutputQueue::fullSince() const {
  std::lock_guard lock(mu_);
  // The start time outlives a dip below the bound, so the byte count is checked too; if the queue
  // fills again before draining to half, the earlier time is reported.
  if (behind_ || bytes_ < kViewerQueueBytes) return std::nullopt;
  return fullSince_;
}

void OutputQueue::fallBehind() {
  {
    std::lock_guard lock(mu_);
    if (behind_ || closed_) return;
    chunks_.clear();
    bytes_ = 0;
    behind_ = true;
    fullSince_.reset();
  }
  ring();
}

void OutputQueue::resynced() {
  std::lock_guard lock(mu_);
  chunks_.clear();
  bytes_ = 0;
  behind_ = false;
  fullSince_.reset();
  resyncedAt_ = std::chrono::steady_clock::now();
}

bool OutputQueue::resyncedWithin(std::chrono::steady_clock::duration within) const {
  std::lock_guard lock(mu_);
  // The default time point means the viewer has never been resynchronised.
  return resyncedAt_ != std::chrono::steady_clock::time_point{} &&
         std::chrono::steady_clock::now() - resyncedAt_ < within;
}

void OutputQueue::setOnRoom(std::function<void()> onRoom) {
  std::lock_guard lock(mu_);
  onRoom_ = std::move(onRoom);
}

OutputChunk OutputQueue::take() {
  std::function<void()> onRoom;
  OutputChunk chunk;
  {
    std::lock_guard lock(mu_);
    if (chunks_.empty()) return nullptr;
    const bool wasFull = bytes_ >= kViewerQueueBytes;
    chunk = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= chunk->size();
    // Fires only on the take that crosses the bound: from 1,050,000 bytes, taking 4,000 leaves
    // 1,046,000, under 1,048,576. The callback is copied here and called after unlocking, so it
    // may use the queue itself.
    if (wasFull && bytes_ < kViewerQueueBytes) onRoom = onRoom_;
    if (bytes_ < kViewerQueueBytes / 2) fullSince_.reset();
  }
  if (onRoom) onRoom();
  return chunk;
}

bool OutputQueue::behind() const {
  std::lock_guard lock(mu_);
  return behind_;
}

bool OutputQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t OutputQueue::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void OutputQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    chunks_.clear();
    bytes_ = 0;
    onRoom_ = nullptr;
  }
  bell_.close();
}

void OutputQueue::ring() {
  // A failed send is ignored because a ring is then already stored. One ring may stand for several
  // chunks, so the viewer has to take until it gets null.
  bell_.try_send(boost::system::error_code());
}

}  // namespace tl::pty
