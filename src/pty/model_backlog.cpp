// ModelBacklog: queueing, cutting to the visible tail, and taking batches.
#include "pty/model_backlog.h"

#include <algorithm>

namespace tl::pty {

ScrollCount countScrolls(std::string_view bytes, std::uint16_t cols) {
  // Counts, does not interpret: any escape sequence or control other than a line break (which
  // may move the cursor anywhere) leaves only the line breaks counted, each at least one row
  // for text written line by line.
  ScrollCount n;
  std::size_t wraps = 0;
  std::size_t chars = 0;  // of the line so far: ASCII and the first byte of each UTF-8 one
  bool plain = true;
  const std::size_t width = cols > 0 ? cols : 1;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      ++n.newlines;
      if (chars > 0) wraps += (chars - 1) / width;
      chars = 0;
    } else if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      // The terminal's own line ending.
    } else if ((c >= 0x20 && c < 0x7f) || c >= 0xc0) {
      ++chars;
    } else if (c < 0x80 || c == 0x7f) {
      plain = false;
    }
  }
  if (chars > 0) wraps += (chars - 1) / width;
  n.rows = n.newlines + (plain ? wraps : 0);
  return n;
}

void ModelBacklog::push(OutputChunk chunk) {
  if (!chunk || chunk->empty()) return;
  ModelWork w;
  const ScrollCount n = countScrolls(*chunk, cols_);
  w.newlines = n.newlines;
  w.scrolls = n.rows;
  w.chunk = std::move(chunk);
  bytes_ += w.chunk->size();
  newlines_ += w.newlines;
  scrolls_ += w.scrolls;
  items_.push_back(std::move(w));
  if (bytes_ <= lagLimit_) return;
  // Behind: what the rows after it push out of the scrollback need not be parsed.
  while (items_.size() > 1 && scrolls_ - items_.front().scrolls >= keepLines_) dropFront();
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
    scrolls_ -= front.scrolls;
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
  b.markLines = scrolls_ < keepLines_ ? droppedLines_ : 0;
  droppedLines_ = 0;
  std::size_t taken = 0;
  while (!items_.empty() && (b.items.empty() || taken < maxBytes)) {
    ModelWork w = std::move(items_.front());
    items_.pop_front();
    if (w.chunk) {
      taken += w.chunk->size();
      bytes_ -= w.chunk->size();
      newlines_ -= w.newlines;
      scrolls_ -= w.scrolls;
    }
    b.items.push_back(std::move(w));
  }
  b.bytes = taken;
  return b;
}

}  // namespace tl::pty
