// The questions a program asks its terminal (device attributes, status and cursor reports, its
// colours, the kitty keyboard protocol's flags), found in its output over any split.
// Agent CLIs ask them at start and wait for the answers, so the daemon answers them itself: at
// once, whether or not a viewer is open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pty/terminal_colors.h"

namespace tl::pty {

enum class TerminalQuery {
  PrimaryAttributes,    // CSI c, CSI 0 c
  SecondaryAttributes,  // CSI > c
  Status,               // CSI 5 n
  CursorPosition,       // CSI 6 n
  Foreground,           // OSC 10 ; ?
  Background,           // OSC 11 ; ?
  CursorColor,          // OSC 12 ; ?
  PaletteColor,         // OSC 4 ; index ; ? (one or more indices)
  KittyKeyboard,        // CSI ? u
};

// Whether a viewer's terminal (xterm.js) answers this query itself; the daemon answers the
// others, and these only while no viewer is open, so each is answered once.
bool viewersAnswer(TerminalQuery q);

// What a question asks about, besides its kind.
struct QueryDetail {
  int row = 1, col = 1;               // the cursor's (1-based), for a position report
  std::string_view st;                // the string terminator an OSC query used (BEL or ESC \)
  std::vector<std::uint8_t> indices;  // the palette entries asked for
};

// The answer, as an xterm-compatible terminal drawing with `colors` gives it.
std::string answerTo(TerminalQuery q, const QueryDetail& detail, const TerminalColors& colors);

class QueryScanner {
 public:
  struct Found {
    TerminalQuery query;
    std::string st;                     // for OSC queries: "\x07" or "\x1b\\"
    std::vector<std::uint8_t> indices;  // for a palette query: the entries asked for, in order
  };
  std::vector<Found> feed(std::string_view bytes);

 private:
  enum class State { Ground, Escape, Csi, Osc, OscEscape };
  void endOsc(std::string_view st, std::vector<Found>& found) const;

  State state_ = State::Ground;
  std::string seq_;        // the parameters of the sequence in progress (bounded)
  bool overlong_ = false;  // the sequence outgrew the bound: it is no query
};

}  // namespace tl::pty
