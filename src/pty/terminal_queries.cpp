// Terminal queries: a small state machine over the output, and the answers.
#include "pty/terminal_queries.h"

namespace tl::pty {
namespace {

// Longer sequences are not queries; their parameters are not kept.
constexpr std::size_t kSequenceLimit = 32;

}  // namespace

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
  for (char c : bytes) {
    switch (state_) {
      case State::Ground:
        if (c == '\x1b') state_ = State::Escape;
        break;
      case State::Escape:
        seq_.clear();
        state_ = c == '[' ? State::Csi : c == ']' ? State::Osc : State::Ground;
        if (c == '\x1b') state_ = State::Escape;
        break;
      case State::Csi:
        if (c >= 0x40 && c <= 0x7e) {
          if (c == 'c' && (seq_.empty() || seq_ == "0")) {
            found.push_back({TerminalQuery::PrimaryAttributes, ""});
          } else if (c == 'c' && (seq_ == ">" || seq_ == ">0")) {
            found.push_back({TerminalQuery::SecondaryAttributes, ""});
          } else if (c == 'n' && seq_ == "5") {
            found.push_back({TerminalQuery::Status, ""});
          } else if (c == 'n' && seq_ == "6") {
            found.push_back({TerminalQuery::CursorPosition, ""});
          } else if (c == 'u' && seq_ == "?") {
            found.push_back({TerminalQuery::KittyKeyboard, ""});
          }
          state_ = State::Ground;
        } else if (c == '\x1b') {
          state_ = State::Escape;
        } else if (seq_.size() < kSequenceLimit) {
          seq_ += c;
        }
        break;
      case State::Osc:
        if (c == '\x07' || c == '\x1b') {
          if (c == '\x1b') {
            state_ = State::OscEscape;
            break;
          }
          if (seq_ == "10;?") found.push_back({TerminalQuery::Foreground, "\x07"});
          if (seq_ == "11;?") found.push_back({TerminalQuery::Background, "\x07"});
          state_ = State::Ground;
        } else if (seq_.size() < kSequenceLimit) {
          seq_ += c;
        }
        break;
      case State::OscEscape:
        if (c == '\\') {
          if (seq_ == "10;?") found.push_back({TerminalQuery::Foreground, "\x1b\\"});
          if (seq_ == "11;?") found.push_back({TerminalQuery::Background, "\x1b\\"});
          state_ = State::Ground;
        } else {
          // ESC inside an OSC without its backslash starts a new sequence.
          state_ = State::Escape;
          if (c == '[') {
            seq_.clear();
            state_ = State::Csi;
          } else if (c == ']') {
            seq_.clear();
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
