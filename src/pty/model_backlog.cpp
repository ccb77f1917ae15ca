// ModelBacklog: queueing, cutting to the visible tail, and taking batches.
#include "pty/model_backlog.h"

#include <algorithm>

namespace tl::pty {

void ModelBacklog::push(OutputChunk chunk) {
  if (!chunk || chunk->empty()) return;
  ModelWork w;
  w.newlines = static_cast<std::size_t>(std::count(chunk->begin(), chunk->end(), '\n'));
  w.chunk = std::move(chunk);
  bytes_ += w.chunk->size();
  newlines_ += w.newlines;
  items_.push_back(std::move(w));
  if (bytes_ <= lagLimit_) return;
  // Behind: what the lines after it push out of the scrollback need not be parsed.
  while (items_.size() > 1 && newlines_ - items_.front().newlines >= keepLines_) dropFront();
  // A tail too long to hold: lines that could still be seen go too.
  while (items_.size() > 1 && bytes_ > hardLimit_) dropFront();
}

void ModelBacklog::pushResize(std::uint16_t cols, std::uint16_t rows) {
  items_.push_back({nullptr, cols, rows, 0});
}

void ModelBacklog::dropFront() {
  ModelWork& front = items_.front();
  if (front.chunk) {
    bytes_ -= front.chunk->size();
    newlines_ -= front.newlines;
    droppedLines_ += front.newlines;
    cut_ = true;
  } else {
    resize_ = front;  // a size still applies to what follows
  }
  items_.pop_front();
}

ModelBacklog::Batch ModelBacklog::take(std::size_t maxBytes) {
  Batch b;
  b.resize = std::exchange(resize_, std::nullopt);
  b.cut = std::exchange(cut_, false);
  // The hole shows when the lines kept do not fill what can be seen; it is then marked with
  // every line it stands for.
  b.markLines = newlines_ < keepLines_ ? droppedLines_ : 0;
  droppedLines_ = 0;
  std::size_t taken = 0;
  while (!items_.empty() && (b.items.empty() || taken < maxBytes)) {
    ModelWork w = std::move(items_.front());
    items_.pop_front();
    if (w.chunk) {
      taken += w.chunk->size();
      bytes_ -= w.chunk->size();
      newlines_ -= w.newlines;
    }
    b.items.push_back(std::move(w));
  }
  b.bytes = taken;
  return b;
}

}  // namespace tl::pty
