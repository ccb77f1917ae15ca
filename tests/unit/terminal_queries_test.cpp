// The questions programs ask their terminal, found over any split of the output, and answered.
#include "pty/terminal_queries.h"

#include <gtest/gtest.h>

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

TEST(TerminalQueries, AnswersAsADarkXterm) {
  EXPECT_EQ(answerTo(TerminalQuery::PrimaryAttributes, 1, 1, ""), "\x1b[?1;2c");
  EXPECT_EQ(answerTo(TerminalQuery::CursorPosition, 3, 14, ""), "\x1b[3;14R");
  EXPECT_EQ(answerTo(TerminalQuery::Background, 1, 1, "\x07"), "\x1b]11;rgb:0000/0000/0000\x07");
  EXPECT_EQ(answerTo(TerminalQuery::KittyKeyboard, 1, 1, ""), "\x1b[?0u");
  // A viewer's xterm.js answers attributes and reports itself; colours and keyboard flags not.
  EXPECT_TRUE(viewersAnswer(TerminalQuery::PrimaryAttributes));
  EXPECT_TRUE(viewersAnswer(TerminalQuery::CursorPosition));
  EXPECT_FALSE(viewersAnswer(TerminalQuery::Background));
  EXPECT_FALSE(viewersAnswer(TerminalQuery::KittyKeyboard));
}

}  // namespace
}  // namespace tl::pty
