// LinkScanner: the targets of the hyperlinks (OSC 8) in a program's output. Terminals show only
// a link's text, so the address itself is found in the byte stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tl::pty {

class LinkScanner {
 public:
  // Feeds output bytes; returns the targets of the links opened in them, in order. A link's
  // sequence may be split over any number of feeds.
  std::vector<std::string> feed(std::string_view bytes);

 private:
  enum class State { kText, kEscape, kString, kStringEscape };
  void endString(std::vector<std::string>& found);

  State state_ = State::kText;
  std::string string_;  // the operating system command so far
  bool overflow_ = false;
};

// A link target longer than this is not an address anyone can use; it is dropped.
inline constexpr std::size_t kMaxLinkTarget = 8192;

}  // namespace tl::pty
