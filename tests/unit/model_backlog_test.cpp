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
  bool cut;                      // whether the front was dropped
  bool marked;                   // whether lines that could still be seen were among it
};

class ModelBacklogCut : public testing::TestWithParam<BacklogCase> {};

// Keeping 10 lines, behind past 1 KB, holding at most 4 KB.
TEST_P(ModelBacklogCut, KeepsTheVisibleTailAndCountsWhatShowed) {
  const BacklogCase& c = GetParam();
  ModelBacklog backlog(10, 1024, 4096);
  for (std::size_t i = 0; i < c.lines; ++i) {
    backlog.push(std::make_shared<const std::string>(std::string(c.lineBytes - 1, 'x') + "\n"));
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
  // Without a mark, what was dropped would have scrolled out behind the lines kept.
  if (c.cut && !c.marked) EXPECT_GE(keptLines, 10u);
  // With one, the tail kept is shorter than what could be seen, and the mark counts every line
  // left out before it.
  if (c.marked) {
    EXPECT_LT(keptLines, 10u);
    EXPECT_EQ(b.markLines + keptLines, c.lines);
  }
  EXPECT_TRUE(backlog.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ModelBacklogCut,
                         testing::Values(BacklogCase{"KeepingUp", 20, 50, false, false},
                                         BacklogCase{"ShortLinesBehind", 200, 20, true, false},
                                         BacklogCase{"LongLinesBehind", 40, 600, true, true},
                                         BacklogCase{"OneHugeLine", 3, 5000, true, true}),
                         [](const testing::TestParamInfo<BacklogCase>& info) {
                           return info.param.name;
                         });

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
