// ModelBacklog: a session's output waiting for its screen model, with the new sizes in between.
// When the model falls behind, only the tail that can still be seen is kept: the lines that
// fill the screen and the scrollback. What is dropped before that would have scrolled away
// anyway; only when even that tail is too large to hold, so that the hole would show, is the
// model told how many lines it misses, to mark it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "pty/output_queue.h"

namespace tl::pty {

// Output waiting beyond this means the model is behind: the tail is cut out of it.
inline constexpr std::size_t kModelLagLimit = 256 * 1024;
// The most a session's backlog holds, even when the visible tail is longer (lines of megabytes).
inline constexpr std::size_t kModelBacklogLimit = 8u << 20;

struct ModelWork {
  OutputChunk chunk;  // or, when null, a new size
  std::uint16_t cols = 0, rows = 0;
  std::size_t newlines = 0;
  // The fewest rows the chunk scrolls by: its line breaks, and for plain text (printable
  // characters and line breaks only) the rows its long lines wrap into as well.
  std::size_t scrolls = 0;
};

// The fewest rows `bytes` scrolls a terminal `cols` wide by, and its line breaks.
struct ScrollCount {
  std::size_t newlines = 0, rows = 0;
};
ScrollCount countScrolls(std::string_view bytes, std::uint16_t cols);

class ModelBacklog {
 public:
  // `keepLines`: the rows that can still be seen (screen rows and scrollback lines).
  explicit ModelBacklog(std::size_t keepLines, std::size_t lagLimit = kModelLagLimit,
                        std::size_t hardLimit = kModelBacklogLimit)
      : keepLines_(keepLines), lagLimit_(lagLimit), hardLimit_(hardLimit) {}

  void push(OutputChunk chunk);
  void pushResize(std::uint16_t cols, std::uint16_t rows);
  void setKeepLines(std::size_t lines) { keepLines_ = lines; }
  void setCols(std::uint16_t cols) { cols_ = cols > 0 ? cols : 1; }

  // What the model does next, in order: the size that applies to what follows, then, after a
  // cut, the stream picks up at the next line (after a mark for `markLines` missing ones).
  struct Batch {
    std::optional<ModelWork> resize;
    bool cut = false;
    std::size_t markLines = 0;
    std::deque<ModelWork> items;
    std::size_t bytes = 0;  // of output in `items`
  };
  // Takes whole items up to `maxBytes` of output (at least one item), or everything.
  Batch take(std::size_t maxBytes = static_cast<std::size_t>(-1));

  bool empty() const { return items_.empty() && !resize_ && !cut_; }
  std::size_t bytes() const { return bytes_; }

 private:
  void dropFront();

  std::size_t keepLines_;
  const std::size_t lagLimit_;
  const std::size_t hardLimit_;
  std::deque<ModelWork> items_;
  std::size_t bytes_ = 0;
  std::size_t newlines_ = 0;
  std::size_t scrolls_ = 0;
  std::uint16_t cols_ = 100;
  bool cut_ = false;
  std::size_t droppedLines_ = 0;     // since the last take
  std::optional<ModelWork> resize_;  // the latest size among the dropped items
};

}  // namespace tl::pty
