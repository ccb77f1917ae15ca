// Terminal queries: a small state machine over the output, and the answers.
#include "pty/terminal_queries.h"

#include <cstring>

namespace tl::pty {

bool viewersAnswer(TerminalQuery q) {
  switch (q) {
    case TerminalQuery::PrimaryAttributes:
    case TerminalQuery::SecondaryAttributes:
    case TerminalQuery::Status:
    case TerminalQuery::CursorPosition:
      return true;
    default:
      return false;
  }
}

std::string answerTo(TerminalQuery q, int row, int col, std::string_view st) {
  switch (q) {
    case TerminalQuery::PrimaryAttributes:
      return "\x1b[?1;2c";
    case TerminalQuery::SecondaryAttributes:
      return "\x1b[>0;276;0c";
    case TerminalQuery::Status:
      return "\x1b[0n";
    case TerminalQuery::CursorPosition:
      return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "R";
    case TerminalQuery::Foreground:
      return "\x1b]10;rgb:ffff/ffff/ffff" + std::string(st);
    case TerminalQuery::Background:
      return "\x1b]11;rgb:0000/0000/0000" + std::string(st);
    case TerminalQuery::KittyKeyboard:
      return "\x1b[?0u";
  }
  return {};
}

std::vector<QueryScanner::Found> QueryScanner::feed(std::string_view bytes) {
  std::vector<Found> found;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (state_ == State::Ground) {
      // Text between sequences is most of any output: skipped to the next ESC at once, a few
      // bytes by hand first (coloured text changes colour every character or two).
      const char* const near = end - p > 16 ? p + 16 : end;
      while (p < near && *p != '\x1b') ++p;
      if (p == near && p < end) {
        p = static_cast<const char*>(std::memchr(p, '\x1b', static_cast<std::size_t>(end - p)));
      }
      if (p == nullptr || p == end) break;
      state_ = State::Escape;
      ++p;
      continue;
    }
    if (state_ == State::Csi) {
      // A sequence's parameters and intermediates, up to its final byte (or an ESC).
      const char* const from = p;
      while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if ((c >= 0x40 && c <= 0x7e) || c == 0x1b) break;
        ++p;
      }
      for (const char* q = from; q < p && seqLen_ <= kKept; ++q) seqAdd(*q);
      if (p == end) break;
    }
    const char c = *p++;
    switch (state_) {
      case State::Ground:
        break;
      case State::Escape:
        seqLen_ = 0;
        state_ = c == '[' ? State::Csi : c == ']' ? State::Osc : State::Ground;
        if (c == '\x1b') state_ = State::Escape;
        break;
      case State::Csi:
        if (c >= 0x40 && c <= 0x7e) {
          if (c == 'c' && (seqIs("") || seqIs("0"))) {
            found.push_back({TerminalQuery::PrimaryAttributes, ""});
          } else if (c == 'c' && (seqIs(">") || seqIs(">0"))) {
            found.push_back({TerminalQuery::SecondaryAttributes, ""});
          } else if (c == 'n' && seqIs("5")) {
            found.push_back({TerminalQuery::Status, ""});
          } else if (c == 'n' && seqIs("6")) {
            found.push_back({TerminalQuery::CursorPosition, ""});
          } else if (c == 'u' && seqIs("?")) {
            found.push_back({TerminalQuery::KittyKeyboard, ""});
          }
          state_ = State::Ground;
        } else if (c == '\x1b') {
          state_ = State::Escape;
        } else {
          seqAdd(c);
        }
        break;
      case State::Osc:
        if (c == '\x07' || c == '\x1b') {
          if (c == '\x1b') {
            state_ = State::OscEscape;
            break;
          }
          if (seqIs("10;?")) found.push_back({TerminalQuery::Foreground, "\x07"});
          if (seqIs("11;?")) found.push_back({TerminalQuery::Background, "\x07"});
          state_ = State::Ground;
        } else {
          seqAdd(c);
        }
        break;
      case State::OscEscape:
        if (c == '\\') {
          if (seqIs("10;?")) found.push_back({TerminalQuery::Foreground, "\x1b\\"});
          if (seqIs("11;?")) found.push_back({TerminalQuery::Background, "\x1b\\"});
          state_ = State::Ground;
        } else {
          // ESC inside an OSC without its backslash starts a new sequence.
          state_ = State::Escape;
          if (c == '[') {
            seqLen_ = 0;
            state_ = State::Csi;
          } else if (c == ']') {
            seqLen_ = 0;
            state_ = State::Osc;
          } else {
            state_ = State::Ground;
          }
        }
        break;
    }
  }
  return found;
}

}  // namespace tl::pty
