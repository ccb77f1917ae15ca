// The questions programs ask their terminal, found over any split of the output, and answered
// with the colours the Cockpit draws with.
#include "pty/terminal_queries.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tl::pty {
namespace {

TEST(TerminalQueries, FoundOverAnySplit) {
  // As Gemini CLI asks at start, with ordinary output and a colour change between.
  const std::string stream =
      "hello \x1b[31mred\x1b[0m\x1b[c\x1b[>0c\x1b]11;?\x1b\\\x1b[6n\x1b[?u\x1b]10;?\x07\x1b[5n"
      "\x1b[?1004h\x1b[2c\x1b]0;title\x07";
  const std::vector<TerminalQuery> want = {
      TerminalQuery::PrimaryAttributes,
      TerminalQuery::SecondaryAttributes,
      TerminalQuery::Background,
      TerminalQuery::CursorPosition,
      TerminalQuery::KittyKeyboard,
      TerminalQuery::Foreground,
      TerminalQuery::Status,
  };
  for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    SCOPED_TRACE(piece);
    QueryScanner scanner;
    std::vector<TerminalQuery> got;
    std::vector<std::string> terminators;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      for (const auto& f : scanner.feed(std::string_view(stream).substr(at, piece))) {
        got.push_back(f.query);
        terminators.push_back(f.st);
      }
    }
    EXPECT_EQ(got, want);
    // An OSC answer ends as its question did.
    EXPECT_EQ(terminators[2], "\x1b\\");
    EXPECT_EQ(terminators[5], "\x07");
  }
}

TEST(TerminalQueries, PaletteAndCursorColourQueriesAreFound) {
  // Query lists as programs write them; changes, mixes of change and query, indices out of range
  // and sequences beyond the bound are not questions.
  struct Case {
    std::string stream;
    std::vector<std::uint8_t> indices;  // empty: no palette question found
  };
  const std::vector<Case> cases = {
      {"\x1b]4;1;?\x07", {1}},
      {"\x1b]4;0;?;15;?;255;?\x1b\\", {0, 15, 255}},
      {"\x1b]4;1;rgb:00/00/00\x07", {}},
      {"\x1b]4;1;?;2;#ffffff\x07", {}},
      {"\x1b]4;256;?\x07", {}},
      {"\x1b]4;1;?;\x07", {}},
      {"\x1b]4;" + std::string(60, '1') + ";?\x07", {}},
      {"\x1b]4;1;?;2;?;3;?;4;?;5;?;6;?;7;?;8;?;9;?;10;?;11;?;12;?\x07", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    QueryScanner scanner;
    auto found = scanner.feed(c.stream);
    if (c.indices.empty()) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].query, TerminalQuery::PaletteColor);
    EXPECT_EQ(found[0].indices, c.indices);
  }
  // An overlong OSC does not leave its truncated start to match as a query, and the scanner
  // takes the next question afterwards.
  QueryScanner scanner;
  auto found = scanner.feed("\x1b]11;?" + std::string(60, 'x') + "\x07\x1b]12;?\x07");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].query, TerminalQuery::CursorColor);
}

TEST(TerminalQueries, AnswersAsAnXtermDrawingWithTheGivenColours) {
  TerminalColors light = TerminalColors::cockpitDefault();
  light.foreground = {0x1c, 0x19, 0x17};
  light.background = {0xfb, 0xfa, 0xf8};
  light.cursor = {0xc2, 0x41, 0x0c};
  light.palette[0] = {0x1c, 0x19, 0x17};
  const TerminalColors dark = TerminalColors::cockpitDefault();
  struct Case {
    TerminalQuery query;
    QueryDetail detail;
    const TerminalColors* colors;
    std::string want;
  };
  const std::vector<Case> cases = {
      {TerminalQuery::PrimaryAttributes, {}, &dark, "\x1b[?1;2c"},
      {TerminalQuery::CursorPosition, {.row = 3, .col = 14}, &dark, "\x1b[3;14R"},
      {TerminalQuery::KittyKeyboard, {}, &dark, "\x1b[?0u"},
      // Nothing reported yet: the Cockpit's dark card theme.
      {TerminalQuery::Background, {.st = "\x07"}, &dark, "\x1b]11;rgb:0c0c/0a0a/0909\x07"},
      {TerminalQuery::Foreground, {.st = "\x1b\\"}, &dark, "\x1b]10;rgb:d6d6/d3d3/d1d1\x1b\\"},
      {TerminalQuery::CursorColor, {.st = "\x07"}, &dark, "\x1b]12;rgb:fbfb/9292/3c3c\x07"},
      // Reported light colours.
      {TerminalQuery::Background, {.st = "\x07"}, &light, "\x1b]11;rgb:fbfb/fafa/f8f8\x07"},
      {TerminalQuery::Foreground, {.st = "\x07"}, &light, "\x1b]10;rgb:1c1c/1919/1717\x07"},
      {TerminalQuery::CursorColor, {.st = "\x07"}, &light, "\x1b]12;rgb:c2c2/4141/0c0c\x07"},
      // Palette entries: the reported 16, then xterm's cube and grey ramp.
      {TerminalQuery::PaletteColor,
       {.st = "\x07", .indices = {0, 1, 16, 196, 231, 232, 255}},
       &light,
       "\x1b]4;0;rgb:1c1c/1919/1717\x07\x1b]4;1;rgb:cccc/0000/0000\x07"
       "\x1b]4;16;rgb:0000/0000/0000\x07\x1b]4;196;rgb:ffff/0000/0000\x07"
       "\x1b]4;231;rgb:ffff/ffff/ffff\x07\x1b]4;232;rgb:0808/0808/0808\x07"
       "\x1b]4;255;rgb:eeee/eeee/eeee\x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(answerTo(c.query, c.detail, *c.colors), c.want);
  }
  // A viewer's xterm.js answers attributes and reports itself; colours and keyboard flags are
  // the daemon's alone.
  EXPECT_TRUE(viewersAnswer(TerminalQuery::PrimaryAttributes));
  EXPECT_TRUE(viewersAnswer(TerminalQuery::CursorPosition));
  for (auto q : {TerminalQuery::Foreground, TerminalQuery::Background, TerminalQuery::CursorColor,
                 TerminalQuery::PaletteColor, TerminalQuery::KittyKeyboard}) {
    EXPECT_FALSE(viewersAnswer(q));
  }
}

TEST(TerminalColors, ReportedColoursAreTakenOnlyWhenWellFormed) {
  TerminalColors want = TerminalColors::cockpitDefault();
  want.background = {0xfb, 0xfa, 0xf8};
  std::string error;
  // What is written is read back the same, in either letter case.
  auto back = parseColorsJson(colorsJson(want), error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, want);
  const std::string palette = R"("palette":["#000000","#000000","#000000","#000000","#000000",)"
                              R"("#000000","#000000","#000000","#000000","#000000","#000000",)"
                              R"("#000000","#000000","#000000","#000000","#ABCDEF"])";
  ASSERT_TRUE(parseColorsJson(
      R"({"foreground":"#FFFFFF","background":"#fbfaf8","cursor":"#c2410c",)" + palette + "}",
      error))
      << error;
  struct Bad {
    std::string body;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {"not json", ""},
      {R"({"background":"#fbfaf8","cursor":"#c2410c",)" + palette + "}", "foreground"},
      {R"({"foreground":"white","background":"#fbfaf8","cursor":"#c2410c",)" + palette + "}",
       "foreground"},
      {R"({"foreground":"#fff","background":"#fbfaf8","cursor":"#c2410c",)" + palette + "}",
       "foreground"},
      {R"({"foreground":"#ffffff","background":"rgb:01/02/03","cursor":"#c2410c",)" + palette + "}",
       "background"},
      {R"({"foreground":"#ffffff","background":"#fbfaf8","cursor":7,)" + palette + "}", "cursor"},
      {R"({"foreground":"#ffffff","background":"#fbfaf8","cursor":"#c2410c","palette":[]})",
       "palette"},
      {R"({"foreground":"#ffffff","background":"#fbfaf8","cursor":"#c2410c","palette":"#000000"})",
       "palette"},
      {R"({"foreground":"#ffffff","background":"#fbfaf8","cursor":"#c2410c",)" +
           std::string(palette).replace(palette.find("#ABCDEF"), 7, "#GGGGGG") + "}",
       "palette entry 15"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.body);
    error.clear();
    EXPECT_FALSE(parseColorsJson(b.body, error));
    EXPECT_NE(error.find(b.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace tl::pty
