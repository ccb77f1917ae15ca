// ModelBacklog: what a model that fell behind still parses, and what it is told it missed.
#include "pty/model_backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tl::pty {
namespace {

struct BacklogCase {
  const char* name;
  std::size_t lines, lineBytes;  // output pushed as one chunk per line
  bool escapes;                  // lines of colour resets, which draw nothing, or of letters
  bool cut;                      // whether the front was dropped
  bool marked;                   // whether lines that could still be seen were among it
};

class ModelBacklogCut : public testing::TestWithParam<BacklogCase> {};

// Keeping 10 rows of 100 columns, behind past 1 KB, holding at most 4 KB.
TEST_P(ModelBacklogCut, KeepsTheVisibleTailAndCountsWhatShowed) {
  const BacklogCase& c = GetParam();
  ModelBacklog backlog(10, 1024, 4096);
  for (std::size_t i = 0; i < c.lines; ++i) {
    std::string line;
    while (line.size() + 3 < c.lineBytes) line += c.escapes ? "\x1b[m" : "xyz";
    line.resize(c.lineBytes - 1, c.escapes ? 'm' : 'x');
    backlog.push(std::make_shared<const std::string>(line + "\n"));
  }
  const std::size_t total = c.lines * c.lineBytes;
  ModelBacklog::Batch b = backlog.take();
  std::size_t kept = 0, keptLines = 0;
  for (const auto& item : b.items) {
    kept += item.chunk->size();
    keptLines += static_cast<std::size_t>(std::count(item.chunk->begin(), item.chunk->end(), '\n'));
  }
  EXPECT_EQ(b.cut, c.cut);
  EXPECT_EQ(b.markLines > 0, c.marked);
  EXPECT_LE(kept, std::max<std::size_t>(4096, c.lineBytes));
  if (!c.cut) EXPECT_EQ(kept, total);
  // Without a mark, what was dropped would have scrolled out behind the rows kept.
  if (c.cut && !c.marked) {
    std::size_t rows = 0;
    for (const auto& item : b.items) rows += countScrolls(*item.chunk, 100).rows;
    EXPECT_GE(rows, 10u);
  }
  // With one, the tail kept is shorter than what could be seen, and the mark counts every line
  // left out before it.
  if (c.marked) {
    EXPECT_LT(keptLines, 10u);
    EXPECT_EQ(b.markLines + keptLines, c.lines);
  }
  EXPECT_TRUE(backlog.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelBacklogCut,
    testing::Values(BacklogCase{"KeepingUp", 20, 50, false, false, false},
                    BacklogCase{"ShortLinesBehind", 200, 20, false, true, false},
                    // Plain text that wraps: its rows are counted, so the tail kept fills the
                    // scrollback however few lines it has.
                    BacklogCase{"LongPlainLinesBehind", 40, 600, false, true, false},
                    BacklogCase{"LongDrawingLinesBehind", 40, 600, true, true, true},
                    BacklogCase{"OneHugeDrawingLine", 3, 5000, true, true, true}),
    [](const testing::TestParamInfo<BacklogCase>& info) { return info.param.name; });

// The rows a stream scrolls by, counted without interpreting it: wrapped plain lines count in
// full, anything that may move the cursor counts only its line breaks.
TEST(ModelBacklog, CountsTheRowsTextScrollsBy) {
  struct Case {
    std::string bytes;
    std::size_t newlines, rows;
  } cases[] = {
      {"short\r\nlines\r\n", 2, 2},
      {std::string(100, 'x') + "\r\n", 1, 1},
      {std::string(101, 'x') + "\r\n", 1, 2},
      {std::string(350, 'x'), 0, 3},
      {"\xea\xb0\x80\xea\xb0\x80 wide\n", 1, 1},
      {std::string(300, 'x') + "\x1b[H\n", 1, 1},
      {std::string(300, 'x') + "\rprogress\n", 1, 1},
  };
  for (const auto& c : cases) {
    const ScrollCount n = countScrolls(c.bytes, 100);
    EXPECT_EQ(n.newlines, c.newlines) << c.bytes.size();
    EXPECT_EQ(n.rows, c.rows) << c.bytes.size();
  }
}

TEST(ModelBacklog, ASizeAmongTheDroppedStillApplies) {
  ModelBacklog backlog(10, 1024, 4096);
  backlog.pushResize(43, 20);
  for (int i = 0; i < 200; ++i) backlog.push(std::make_shared<const std::string>("0123456789\n"));
  backlog.pushResize(80, 24);
  ModelBacklog::Batch b = backlog.take(64);
  ASSERT_TRUE(b.resize);
  EXPECT_EQ(b.resize->cols, 43);
  EXPECT_TRUE(b.cut);
  EXPECT_FALSE(b.items.empty());
  // Taken in slices: the rest, with the later size in its place, comes next.
  ModelBacklog::Batch rest = backlog.take();
  EXPECT_FALSE(rest.cut);
  ASSERT_FALSE(rest.items.empty());
  EXPECT_FALSE(rest.items.back().chunk);
  EXPECT_EQ(rest.items.back().cols, 80);
}

}  // namespace
}  // namespace tl::pty
