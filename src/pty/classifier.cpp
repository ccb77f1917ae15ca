// Screen classification: the live lines, the word lists, numbered menus and sign-in addresses.
#include "pty/classifier.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tl::pty {
namespace {

// The words of the two lists, found in any letter case.
constexpr std::array<std::string_view, 7> kApprovalWords = {
    "allow", "approve", "confirm", "proceed?", "[y/n]", "(y/n)", "do you want to"};
constexpr std::array<std::string_view, 6> kRateLimitWords = {
    "rate limit",      "usage limit reached",        "quota exceeded", "429 too many requests",
    "status code 429", "exceeded your current quota"};

template <std::size_t N>
std::string wordPattern(const std::array<std::string_view, N>& words) {
  std::string pattern = "(?i)(";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) pattern += '|';
    pattern += RE2::QuoteMeta(re2::StringPiece(words[i].data(), words[i].size()));
  }
  return pattern + ")";
}

// The patterns are never destroyed: the screen models' thread may still classify while the
// process exits.

// Addresses are matched byte by byte: one ends only at white space, a quote, "<" or ">".
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& addressPattern() {
  static const RE2& re = *new RE2(R"((https?://[^\s"'<>]+))", latin1());
  return re;
}

// A menu option: an optional selection marker, a digit, a dot and its label.
const RE2& menuOptionPattern() {
  static const RE2& re = *new RE2(R"(^\s*(?:❯|>|›)?[\s\x{00A0}]*([1-9])\.[\s\x{00A0}]+(\S.*)$)");
  return re;
}

// The start of the line the user is typing in: a ">" or "❯" marker that is not a menu's.
const RE2& inputLinePattern() {
  static const RE2& re = *new RE2(R"(^\s*(?:│\s*)?(?:>|❯)(?:\s|\x{00A0}|$))");
  return re;
}

constexpr std::string_view kRule = "─";

// A horizontal rule drawn across the screen, as agents draw around their input box.
bool isRule(std::string_view line) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (line.substr(i, kRule.size()) == kRule) {
      i += kRule.size();
      ++count;
    } else if (line[i] == ' ') {
      ++i;
    } else {
      return false;
    }
  }
  return count >= 10;
}

bool isMenuOption(std::string_view line) {
  return RE2::PartialMatch(line, menuOptionPattern());
}

bool isInputLine(std::string_view line) {
  return RE2::PartialMatch(line, inputLinePattern()) && !isMenuOption(line);
}

// Lines of the screen's rows [first, last), wrapped rows joined.
std::vector<std::string> joinRows(const ScreenText& screen, int first, int last) {
  std::vector<std::string> lines;
  for (int r = first; r < last; ++r) {
    if (r > first && screen.wraps[r - 1] && !lines.empty()) {
      lines.back() += screen.rows[r];
    } else {
      lines.push_back(screen.rows[r]);
    }
  }
  return lines;
}

}  // namespace

bool hasApprovalWords(std::string_view line) {
  static const RE2& re = *new RE2(wordPattern(kApprovalWords));
  return RE2::PartialMatch(line, re);
}

bool hasRateLimitWords(std::string_view line) {
  static const RE2& re = *new RE2(wordPattern(kRateLimitWords));
  return RE2::PartialMatch(line, re);
}

std::vector<std::string> liveLines(const ScreenText& screen) {
  const int rows = static_cast<int>(screen.rows.size());
  int last = rows - 1;
  while (last >= 0 && screen.rows[last].empty()) --last;
  last = std::min(std::max(last, screen.cursorRow), rows - 1);
  int first = std::max(0, last - kLiveRows + 1);
  // A line wrapped into the region from above belongs to it whole.
  while (first > 0 && screen.wraps[first - 1]) --first;
  std::vector<std::string> lines = joinRows(screen, first, last + 1);

  // What the user is typing is theirs, not the program's: the box between two rules at the
  // bottom, and a line behind an input marker.
  std::vector<std::string> live;
  live.reserve(lines.size());
  int rulesBelow = 0;
  std::vector<bool> inBox(lines.size(), false);
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (isRule(lines[i])) {
      if (++rulesBelow == 2) break;
    } else if (rulesBelow == 1) {
      inBox[i] = true;
    }
  }
  if (rulesBelow < 2) std::fill(inBox.begin(), inBox.end(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!inBox[i] && !isInputLine(lines[i])) live.push_back(std::move(lines[i]));
  }
  return live;
}

ScreenVerdict classifyScreen(const ScreenText& screen) {
  const std::vector<std::string> lines = liveLines(screen);
  int lastApproval = -1;
  int lastRateLimit = -1;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    if (hasRateLimitWords(lines[i])) lastRateLimit = i;
    if (hasApprovalWords(lines[i])) lastApproval = i;
  }
  ScreenVerdict v;
  if (lastRateLimit >= 0 && lastRateLimit >= lastApproval) {
    v.state = AgentState::Error;
    v.detail = kDetailRateLimit;
    return v;
  }
  if (lastApproval < 0) return v;
  v.state = AgentState::WaitingApproval;
  v.detail = kDetailApproval;
  // A numbered menu among the lines around the prompt: its first "Yes" option approves.
  for (const auto& line : lines) {
    int digit = 0;
    std::string label;
    if (RE2::FullMatch(line, menuOptionPattern(), &digit, &label) &&
        (label.rfind("Yes", 0) == 0 || label.rfind("yes", 0) == 0)) {
      v.menuYesDigit = static_cast<char>('0' + digit);
      break;
    }
  }
  return v;
}

std::vector<std::string_view> findAddresses(std::string_view text) {
  std::vector<std::string_view> found;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, addressPattern(), &match)) {
    found.emplace_back(match.data(), match.size());
  }
  return found;
}

bool isSignInAddress(std::string_view address) {
  std::string lower(address);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word :
       {"authorize", "oauth", "login", "device", "signin", "sign-in", "sign_in", "/auth"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string signInAddressOnScreen(const ScreenText& screen) {
  // Most screens show no address at all: nothing to join or match then.
  if (std::none_of(screen.rows.begin(), screen.rows.end(),
                   [](const std::string& row) { return row.find("://") != std::string::npos; }) &&
      std::none_of(screen.wraps.begin(), screen.wraps.end(), [](bool w) { return w; })) {
    return {};
  }
  const std::vector<std::string> lines = joinRows(screen, 0, static_cast<int>(screen.rows.size()));
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    auto addresses = findAddresses(*line);
    for (auto a = addresses.rbegin(); a != addresses.rend(); ++a) {
      if (isSignInAddress(*a)) return std::string(*a);
    }
  }
  return {};
}

std::string approveBytes(const ScreenVerdict& verdict) {
  if (verdict.menuYesDigit != 0) return std::string(1, verdict.menuYesDigit);
  return std::string(kLineApprove);
}

std::string denyBytes(const ScreenVerdict& verdict) {
  return std::string(verdict.menuYesDigit != 0 ? kMenuDeny : kLineDeny);
}

}  // namespace tl::pty
