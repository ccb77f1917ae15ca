// The questions a program asks its terminal (device attributes, status and cursor reports, the
// background colour, the kitty keyboard protocol's flags), found in its output over any split.
// Agent CLIs ask them at start and wait for the answers, so the daemon answers them itself: at
// once, whether or not a viewer is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tl::pty {

enum class TerminalQuery {
  PrimaryAttributes,    // CSI c, CSI 0 c
  SecondaryAttributes,  // CSI > c
  Status,               // CSI 5 n
  CursorPosition,       // CSI 6 n
  Foreground,           // OSC 10 ; ?
  Background,           // OSC 11 ; ?
  KittyKeyboard,        // CSI ? u
};

// Whether a viewer's terminal (xterm.js) answers this query itself; the daemon answers the
// others, and these only while no viewer is open, so each is answered once.
bool viewersAnswer(TerminalQuery q);

// The answer, as a dark xterm-compatible terminal gives it. `row` and `col` (1-based) are the
// cursor's, for a position report; `st` the string terminator the query used (BEL or ESC \).
std::string answerTo(TerminalQuery q, int row, int col, std::string_view st);

class QueryScanner {
 public:
  struct Found {
    TerminalQuery query;
    std::string st;  // for OSC queries: "\x07" or "\x1b\\"
  };
  std::vector<Found> feed(std::string_view bytes);

 private:
  enum class State { Ground, Escape, Csi, Osc, OscEscape };
  // The parameters of the sequence in progress: no query's are longer than kKept bytes, so
  // only those are kept, and the count of all of them tells a longer sequence apart.
  static constexpr std::size_t kKept = 4;
  bool seqIs(std::string_view s) const {
    return seqLen_ == s.size() && std::string_view(seq_, seqLen_) == s;
  }
  void seqAdd(char c) {
    if (seqLen_ < kKept) seq_[seqLen_] = c;
    if (seqLen_ <= kKept) ++seqLen_;
  }
  State state_ = State::Ground;
  char seq_[kKept] = {};
  std::size_t seqLen_ = 0;  // kKept + 1: longer than any query's
};

}  // namespace tl::pty
