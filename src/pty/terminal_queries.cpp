// Terminal queries: a small state machine over the output, and the answers.
#include "pty/terminal_queries.h"

#include <algorithm>
#include <cstring>

namespace tl::pty {
namespace {

// Longer sequences are not queries; their parameters are not kept. A palette query of eight
// entries fits.
constexpr std::size_t kSequenceLimit = 48;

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

std::string answerTo(TerminalQuery q, const QueryDetail& detail, const TerminalColors& colors) {
  const std::string st(detail.st);
  switch (q) {
    case TerminalQuery::PrimaryAttributes:
      return "\x1b[?1;2c";
    case TerminalQuery::SecondaryAttributes:
      return "\x1b[>0;276;0c";
    case TerminalQuery::Status:
      return "\x1b[0n";
    case TerminalQuery::CursorPosition:
      return "\x1b[" + std::to_string(detail.row) + ";" + std::to_string(detail.col) + "R";
    case TerminalQuery::Foreground:
      return "\x1b]10;" + xtermColorSpec(colors.foreground) + st;
    case TerminalQuery::Background:
      return "\x1b]11;" + xtermColorSpec(colors.background) + st;
    case TerminalQuery::CursorColor:
      return "\x1b]12;" + xtermColorSpec(colors.cursor) + st;
    case TerminalQuery::PaletteColor: {
      // xterm answers each entry asked for with a sequence of its own.
      std::string out;
      for (std::uint8_t i : detail.indices) {
        out += "\x1b]4;" + std::to_string(i) + ";" + xtermColorSpec(colors.paletteColor(i)) + st;
      }
      return out;
    }
    case TerminalQuery::KittyKeyboard:
      return "\x1b[?0u";
  }
  return {};
}

namespace {

// The entries of a palette query's parameters ("4;1;?;12;?" after the 4): each index followed
// by "?". Empty when any pair is not such a query (a palette change, or a mix of both), which
// is left to the terminal.
std::vector<std::uint8_t> paletteQuery(std::string_view params) {
  std::vector<std::uint8_t> indices;
  while (!params.empty()) {
    const auto semi = params.find(';');
    if (semi == std::string_view::npos || semi == 0 || semi > 3) return {};
    int index = 0;
    for (char c : params.substr(0, semi)) {
      if (c < '0' || c > '9') return {};
      index = index * 10 + (c - '0');
    }
    if (index > 255) return {};
    params.remove_prefix(semi + 1);
    if (params.substr(0, 1) != "?") return {};
    params.remove_prefix(1);
    if (!params.empty()) {
      if (params[0] != ';') return {};
      params.remove_prefix(1);
      if (params.empty()) return {};
    }
    indices.push_back(static_cast<std::uint8_t>(index));
  }
  return indices;
}

}  // namespace

void QueryScanner::endOsc(std::string_view st, std::vector<Found>& found) const {
  if (overlong_) return;
  if (seq_ == "10;?") found.push_back({TerminalQuery::Foreground, std::string(st), {}});
  if (seq_ == "11;?") found.push_back({TerminalQuery::Background, std::string(st), {}});
  if (seq_ == "12;?") found.push_back({TerminalQuery::CursorColor, std::string(st), {}});
  if (seq_.starts_with("4;")) {
    auto indices = paletteQuery(std::string_view(seq_).substr(2));
    if (!indices.empty()) {
      found.push_back({TerminalQuery::PaletteColor, std::string(st), std::move(indices)});
    }
  }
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
      // A sequence's parameters and intermediates, up to its final byte (or an ESC), kept in
      // one append.
      const char* const from = p;
      while (p < end) {
        const auto b = static_cast<unsigned char>(*p);
        if ((b >= 0x40 && b <= 0x7e) || b == 0x1b) break;
        ++p;
      }
      const auto run = static_cast<std::size_t>(p - from);
      if (seq_.size() < kSequenceLimit) {
        seq_.append(from, std::min(run, kSequenceLimit - seq_.size()));
      }
      if (p == end) break;
    }
    const char c = *p++;
    switch (state_) {
      case State::Ground:
        break;
      case State::Escape:
        seq_.clear();
        overlong_ = false;
        state_ = c == '[' ? State::Csi : c == ']' ? State::Osc : State::Ground;
        if (c == '\x1b') state_ = State::Escape;
        break;
      case State::Csi:
        if (c >= 0x40 && c <= 0x7e) {
          if (c == 'c' && (seq_.empty() || seq_ == "0")) {
            found.push_back({TerminalQuery::PrimaryAttributes, "", {}});
          } else if (c == 'c' && (seq_ == ">" || seq_ == ">0")) {
            found.push_back({TerminalQuery::SecondaryAttributes, "", {}});
          } else if (c == 'n' && seq_ == "5") {
            found.push_back({TerminalQuery::Status, "", {}});
          } else if (c == 'n' && seq_ == "6") {
            found.push_back({TerminalQuery::CursorPosition, "", {}});
          } else if (c == 'u' && seq_ == "?") {
            found.push_back({TerminalQuery::KittyKeyboard, "", {}});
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
          endOsc("\x07", found);
          state_ = State::Ground;
        } else if (seq_.size() < kSequenceLimit) {
          seq_ += c;
        } else {
          overlong_ = true;
        }
        break;
      case State::OscEscape:
        if (c == '\\') {
          endOsc("\x1b\\", found);
          state_ = State::Ground;
        } else {
          // ESC inside an OSC without its backslash starts a new sequence.
          state_ = State::Escape;
          if (c == '[') {
            seq_.clear();
            overlong_ = false;
            state_ = State::Csi;
          } else if (c == ']') {
            seq_.clear();
            overlong_ = false;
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
