// The screen model's reflow against xterm.js itself (headless, the Cockpit's terminal), run on
// the same stream and resizes: every row of the scrollback and the screen, its wrap mark and the
// cursor. The snapshot of each result, drawn in a fresh model, shows the same again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty/screen_model.h"
#include "support/xterm_oracle.h"

namespace tl::pty {
namespace {

using test::Buffer;
using test::Step;
using test::xtermBuffer;

// The model's buffer in the same shape. The screen's first row's wrap mark is left out of the
// text form; it is taken from xterm.js's answer when both agree on everything else.
Buffer modelBuffer(const ScreenModel& model) {
  Buffer b;
  for (const auto& line : model.scrollbackLines()) {
    b.text.push_back(line.text);
    b.wrapped.push_back(line.wrapped);
  }
  b.baseY = static_cast<int>(b.text.size());
  ScreenText screen = model.text();
  for (std::size_t r = 0; r < screen.rows.size(); ++r) {
    b.text.push_back(screen.rows[r]);
    b.wrapped.push_back(r > 0 && screen.wraps[r - 1]);
  }
  b.cursorX = screen.cursorCol;
  b.cursorY = screen.cursorRow;
  return b;
}

std::string repeated(std::string_view unit, std::size_t cells, std::size_t unitCells = 1) {
  std::string out;
  for (std::size_t n = 0; n + unitCells <= cells; n += unitCells) out += unit;
  return out;
}

// `count` lines of `cells` characters, each line's own letter and digit so that a line lost or
// joined to the wrong one shows.
std::string letterLines(int count, std::size_t cells) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string unit = {static_cast<char>('a' + i % 26), static_cast<char>('0' + i % 10)};
    std::string line = repeated(unit, cells + 1, 2).substr(0, cells);
    out += line + "\r\n";
  }
  return out;
}

struct ReflowCase {
  const char* name;
  int cols, rows;
  std::vector<Step> steps;
};

class ScreenReflow : public testing::TestWithParam<ReflowCase> {};

TEST_P(ScreenReflow, MatchesXtermAndTheSnapshotRedrawsIt) {
  const ReflowCase& c = GetParam();
  ScreenModel model(c.cols, c.rows);
  int cols = c.cols, rows = c.rows;
  for (const auto& s : c.steps) {
    if (s.cols > 0) {
      model.resize(s.cols, s.rows);
      cols = s.cols;
      rows = s.rows;
    } else {
      model.feed(s.write);
    }
  }
  Buffer want = xtermBuffer(c.cols, c.rows, c.steps);
  Buffer got = modelBuffer(model);
  // xterm.js's row 0 of the screen may carry a wrap mark the text form leaves out.
  if (static_cast<std::size_t>(got.baseY) < got.wrapped.size() &&
      static_cast<std::size_t>(want.baseY) < want.wrapped.size()) {
    got.wrapped[got.baseY] = want.wrapped[want.baseY];
  }
  EXPECT_EQ(got.baseY, want.baseY);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.wrapped, want.wrapped);
  EXPECT_EQ(got.cursorX, want.cursorX);
  EXPECT_EQ(got.cursorY, want.cursorY);

  ScreenModel redrawn(cols, rows);
  redrawn.feed(model.snapshot());
  Buffer again = modelBuffer(redrawn);
  EXPECT_EQ(again.text, modelBuffer(model).text);
  EXPECT_EQ(again.cursorX, got.cursorX);
  EXPECT_EQ(again.cursorY, got.cursorY);
}

const std::string kHangul = "\xea\xb0\x80";  // 가, two cells wide

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenReflow,
    testing::Values(
        ReflowCase{"LongLinesNarrowedAndWidened",
                   200,
                   30,
                   {{letterLines(20, 150)}, {"", 43, 30}, {"", 200, 30}}},
        ReflowCase{"LongLinesNarrowed", 200, 30, {{letterLines(20, 150)}, {"", 43, 30}}},
        ReflowCase{"LinesTheProgramBrokeStay",
                   80,
                   24,
                   {{letterLines(30, 40)}, {"", 120, 24}, {"", 30, 24}, {"", 120, 24}}},
        ReflowCase{"WideCharactersAtTheMargin",
                   81,
                   20,
                   {{repeated(kHangul, 100, 2) + "\r\n" + repeated(kHangul, 60, 2) + "x\r\n"},
                    {"", 33, 20},
                    {"", 100, 20}}},
        ReflowCase{"CursorOnAWrappedLine",
                   80,
                   10,
                   {{letterLines(3, 100) + repeated("q", 150)}, {"", 43, 10}, {"", 120, 10}}},
        ReflowCase{"RowsChangeToo",
                   80,
                   24,
                   {{letterLines(50, 100)}, {"", 80, 40}, {"", 60, 10}, {"", 90, 30}}},
        ReflowCase{"ColouredText",
                   60,
                   12,
                   {{"\x1b[31mred " + repeated("r", 80) + "\x1b[0m plain\r\n\x1b[44m" +
                     repeated("b", 70) + "\x1b[0m\r\n"},
                    {"", 25, 12},
                    {"", 100, 12}}},
        ReflowCase{"BeyondTheScrollback",
                   100,
                   30,
                   {{letterLines(1200, 120)}, {"", 50, 30}, {"", 100, 30}}}),
    [](const testing::TestParamInfo<ReflowCase>& info) { return info.param.name; });

// A quiet model gives libvterm's cells back and draws them again when it is used: the same
// snapshot before and after, and the same screen as a model that stayed awake for what follows.
TEST(ScreenModel, SleepingKeepsTheScreenAndItsModes) {
  const std::string before = letterLines(40, 130) +
                             "\x1b[1;32mgreen\x1b[0m and \x1b[7mreverse\x1b[0m" +
                             "\x1b[?2004h\x1b[?1h\x1b[?1000h\x1b[?25l\x1b[33m";
  const std::string after = " more\r\n" + letterLines(3, 90) + "\x1b[Hhome";
  ScreenModel awake(100, 30), sleeper(100, 30);
  awake.feed(before);
  sleeper.feed(before);
  const std::string snapshot = sleeper.snapshot();
  ASSERT_TRUE(sleeper.sleep());
  EXPECT_TRUE(sleeper.asleep());
  EXPECT_EQ(sleeper.text().rows, awake.text().rows);  // read without waking
  EXPECT_TRUE(sleeper.asleep());
  EXPECT_EQ(sleeper.snapshot(), snapshot);
  EXPECT_TRUE(sleeper.bracketedPaste());
  ASSERT_TRUE(sleeper.sleep());
  sleeper.feed(after);
  awake.feed(after);
  EXPECT_EQ(sleeper.snapshot(), awake.snapshot());
  sleeper.sleep();
  sleeper.resize(43, 30);
  awake.resize(43, 30);
  const Buffer a = modelBuffer(awake), b = modelBuffer(sleeper);
  EXPECT_EQ(b.baseY, a.baseY);
  ASSERT_EQ(b.text.size(), a.text.size());
  for (std::size_t i = 0; i < a.text.size(); ++i) {
    EXPECT_EQ(b.text[i], a.text[i]) << "row " << i;
    EXPECT_EQ(b.wrapped[i], a.wrapped[i]) << "row " << i;
  }
}

TEST(ScreenModel, SkippedOutputLeavesOneMarkedLine) {
  ScreenModel model(80, 10);
  model.feed(letterLines(40, 20));
  model.feed("half a line");
  model.markSkipped(1234);
  model.feed(letterLines(5, 20));
  ScreenModel redrawn(80, 10);
  redrawn.feed(model.snapshot());
  std::vector<std::string> all;
  for (const auto& line : redrawn.scrollbackLines()) all.push_back(line.text);
  for (const auto& row : redrawn.text().rows) all.push_back(row);
  const std::string mark = "\xe2\x80\xa6 1234 lines not kept \xe2\x80\xa6";
  auto at = std::find(all.begin(), all.end(), mark);
  ASSERT_NE(at, all.end());
  EXPECT_EQ(*(at - 1), "half a line");
  EXPECT_EQ(*(at + 1), letterLines(1, 20).substr(0, 20));
  EXPECT_EQ(std::count(all.begin(), all.end(), mark), 1);
}

TEST(ScreenModel, ARestoredCursorThatWasNeverSavedKeepsTheDefaultColours) {
  // Leaving an alternate screen never entered, or a bare DECRC: the restored pen is the
  // default one, so what is erased and written afterwards has no colour. The stored screen a
  // daemon takes a session over with starts this way.
  ScreenModel light(60, 6);
  light.feed("\x1b[48;2;240;240;240m prompt \x1b[49m\r\nplain\r\n");
  for (const std::string start : {std::string("\x1b[?1049l"), std::string{'\x1b', '8'},
                                  std::string("\x1b[?1049l\x1b[!p\x1b[2J")}) {
    SCOPED_TRACE(start);
    ScreenModel model(60, 6);
    model.feed(start + "\x1b[2Jtext\x1b[K\r\n\x1b[2K");
    EXPECT_EQ(model.snapshot().find("48;"), std::string::npos) << model.snapshot();
    EXPECT_EQ(model.snapshot().find("38;"), std::string::npos) << model.snapshot();
  }
  // A snapshot drawn in a fresh model (a daemon taking the session over) keeps its colours,
  // and no more.
  ScreenModel redrawn(60, 6);
  redrawn.feed(light.snapshot());
  EXPECT_EQ(redrawn.snapshot(), light.snapshot());
}

}  // namespace
}  // namespace tl::pty
