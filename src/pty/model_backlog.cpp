// ModelBacklog: queueing, cutting to the visible tail, and taking batches.
#include "pty/model_backlog.h"

#include <algorithm>
#include <cstring>

namespace tl::pty {

namespace {

// Whether `line` holds a control character (C0 or DEL); written without an early exit, so that
// the compiler checks many bytes at a time.
bool hasControl(const unsigned char* p, std::size_t n) {
  unsigned bad = 0;
  for (std::size_t i = 0; i < n; ++i) bad |= static_cast<unsigned>(p[i] < 0x20 || p[i] == 0x7f);
  return bad != 0;
}

// The characters of a line without controls: every byte but UTF-8's continuation bytes.
std::size_t charsOf(const unsigned char* p, std::size_t n) {
  std::size_t continuation = 0;
  for (std::size_t i = 0; i < n; ++i) continuation += (p[i] & 0xc0) == 0x80;
  return n - continuation;
}

}  // namespace

ScrollCount countScrolls(std::string_view bytes, std::uint16_t cols) {
  // Counts, does not interpret: any escape sequence or control other than a line break (which
  // may move the cursor anywhere) leaves only the line breaks counted, each at least one row
  // for text written line by line. A line ending in CR LF is the terminal's own line ending.
  ScrollCount n;
  std::size_t wraps = 0;
  bool plain = true;
  const std::size_t width = cols > 0 ? cols : 1;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    const auto* nl = static_cast<const unsigned char*>(std::memchr(p, '\n', end - p));
    if (!plain) {
      // Only line breaks count from here.
      n.newlines += static_cast<std::size_t>(std::count(p, end, '\n'));
      break;
    }
    const auto* lineEnd = nl != nullptr ? nl : end;
    std::size_t len = static_cast<std::size_t>(lineEnd - p);
    if (nl != nullptr && len > 0 && p[len - 1] == '\r') --len;
    if (hasControl(p, len)) {
      plain = false;
    } else if (len > width) {
      // Only a line longer than the terminal's width in bytes can wrap.
      const std::size_t chars = charsOf(p, len);
      if (chars > 0) wraps += (chars - 1) / width;
    }
    if (nl == nullptr) break;
    ++n.newlines;
    p = nl + 1;
  }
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
