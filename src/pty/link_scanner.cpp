// LinkScanner: a small state machine over ESC ] ... (BEL | ESC \), kept across feeds.
#include "pty/link_scanner.h"

#include <cstring>

namespace tl::pty {

std::vector<std::string> LinkScanner::feed(std::string_view bytes) {
  std::vector<std::string> found;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    switch (state_) {
      case State::kText: {
        // Ordinary output has no escape most of the time: skip to the next one, a few bytes
        // by hand first (coloured text changes colour every character or two).
        const char* const near = end - p > 16 ? p + 16 : end;
        while (p < near && *p != '\x1b') ++p;
        if (p == near && p < end) {
          p = static_cast<const char*>(std::memchr(p, '\x1b', static_cast<std::size_t>(end - p)));
        }
        if (p == nullptr || p == end) return found;
        ++p;
        state_ = State::kEscape;
        break;
      }
      case State::kEscape:
        if (*p == ']') {
          state_ = State::kString;
          string_.clear();
          overflow_ = false;
        } else {
          state_ = State::kText;
        }
        ++p;
        break;
      case State::kString: {
        const char c = *p++;
        if (c == '\x07') {
          endString(found);
        } else if (c == '\x1b') {
          state_ = State::kStringEscape;
        } else if (c == '\x18' || c == '\x1a') {
          state_ = State::kText;  // cancelled
        } else if (!overflow_) {
          // Only hyperlinks are kept; any other command is skipped without being stored.
          if ((string_.size() == 0 && c != '8') || (string_.size() == 1 && c != ';') ||
              string_.size() >= kMaxLinkTarget) {
            overflow_ = true;
          } else {
            string_ += c;
          }
        }
        break;
      }
      case State::kStringEscape:
        // ESC \ ends the string; any other escape ends it too and starts a new sequence.
        endString(found);
        if (*p == '\\') {
          ++p;
        } else {
          state_ = State::kEscape;
        }
        break;
    }
  }
  return found;
}

void LinkScanner::endString(std::vector<std::string>& found) {
  state_ = State::kText;
  if (overflow_) return;
  // "8;params;target": an empty target closes the link.
  const std::size_t sep = string_.find(';', 2);
  if (sep == std::string::npos) return;
  std::string target = string_.substr(sep + 1);
  if (target.empty()) return;
  for (char c : target) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return;  // never control bytes
  }
  found.push_back(std::move(target));
}

}  // namespace tl::pty
