// Output classification with three fixed patterns, whole-buffer and incremental.
#include "pty/classifier.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>

namespace tl::pty {
namespace {

constexpr const char* kApprovalPattern =
    R"((?i)(allow|approve|confirm|proceed\?|\[y/n\]|\(y/n\)|do you want to))";
constexpr const char* kRateLimitPattern =
    R"((?i)(rate limit|usage limit reached|quota exceeded|429 too many requests|status code 429|exceeded your current quota))";

const RE2& approvalPattern() {
  static const RE2 re(kApprovalPattern);
  return re;
}

const RE2& rateLimitPattern() {
  static const RE2 re(kRateLimitPattern);
  return re;
}

// Both word patterns, so new bytes are scanned once for the two of them.
struct WordPatterns {
  static constexpr int kApproval = 0;
  static constexpr int kRateLimit = 1;
  WordPatterns() : set(RE2::Options(), RE2::UNANCHORED) {
    set.Add(kApprovalPattern, nullptr);
    set.Add(kRateLimitPattern, nullptr);
    set.Compile();
  }
  RE2::Set set;
};

const WordPatterns& wordPatterns() {
  static const WordPatterns patterns;
  return patterns;
}

// Addresses are matched byte by byte, so one ends only at white space, a quote, "<" or ">",
// whatever other bytes (broken UTF-8 included) it contains.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& authURLPattern() {
  static const RE2 re(R"(https?://[^\s"'<>]+)", latin1());
  return re;
}

// The class run of authURLPattern, to grow an address that touches the end of the buffer.
const RE2& urlTailPattern() {
  static const RE2 re(R"([^\s"'<>]+)", latin1());
  return re;
}

// A new match of the word patterns ends in the new bytes and is at most 81 bytes long: the
// longest alternative has 27 letters, and case folding can turn a letter into a 3-byte character
// (k into the Kelvin sign). Scanning from this far before the old end covers it with room.
constexpr std::size_t kWordOverlap = 4 * 27;
// A new address has its shortest form ("https://" and one byte) ending in the new bytes.
constexpr std::size_t kUrlOverlap = 16;

// Bytes a word-pattern match can begin with: the first letters of the alternatives in either
// case, "[", "(", "4", and every non-ASCII byte (case folding maps some characters, such as the
// long s, onto these letters). Output without any of them, like the lines of `yes`, a progress
// bar or a table of numbers, needs no pattern search at all.
constexpr auto kWordStartBytes = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("acdepqrsu")) {
    table[c] = true;
    table[c - 'a' + 'A'] = true;
  }
  for (unsigned char c : std::string_view("[(4")) table[c] = true;
  for (int b = 0x80; b < 0x100; ++b) table[b] = true;
  return table;
}();

// Where in `text` the first word-pattern match could begin, or npos when none can.
std::size_t firstPossibleWordStart(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kWordStartBytes[static_cast<unsigned char>(text[i])]) return i;
  }
  return std::string_view::npos;
}

}  // namespace

Classification classifyBuffer(std::string_view buffer) {
  Classification c{kStateRunning, {}, {}};
  if (RE2::PartialMatch(buffer, rateLimitPattern())) {
    c.state = kStateError;
    c.detail = kDetailRateLimit;
  } else if (RE2::PartialMatch(buffer, approvalPattern())) {
    c.state = kStateWaitingApproval;
    c.detail = kDetailApproval;
  }
  re2::StringPiece m;
  if (authURLPattern().Match(buffer, 0, buffer.size(), RE2::UNANCHORED, &m, 1)) {
    c.url = std::string_view(m.data(), m.size());
  }
  return c;
}

OutputClassifier::OutputClassifier() {
  buf_.reserve(kRecentOutputLimit + 4096);
}

OutputClassifier::Verdict OutputClassifier::verdict() const {
  if (rateLimit_) return Verdict::kRateLimit;
  if (approval_) return Verdict::kApproval;
  return Verdict::kRunning;
}

std::string_view OutputClassifier::url() const {
  if (urlStart_ == std::string::npos) return {};
  return std::string_view(buf_).substr(urlStart_, urlEnd_ - urlStart_);
}

Classification OutputClassifier::current() const {
  switch (verdict()) {
    case Verdict::kRateLimit:
      return {kStateError, kDetailRateLimit, url()};
    case Verdict::kApproval:
      return {kStateWaitingApproval, kDetailApproval, url()};
    case Verdict::kRunning:
      break;
  }
  return {kStateRunning, {}, url()};
}

void OutputClassifier::scanWords(std::string_view window) {
  if (approval_) {
    rateLimit_ = RE2::PartialMatch(window, rateLimitPattern());
    return;
  }
  hits_.clear();
  RE2::Set::ErrorInfo info{};
  if (wordPatterns().set.Match(window, &hits_, &info)) {
    for (int h : hits_) {
      rateLimit_ = rateLimit_ || h == WordPatterns::kRateLimit;
      approval_ = approval_ || h == WordPatterns::kApproval;
    }
  } else if (info.kind != RE2::Set::kNoError) {
    rateLimit_ = RE2::PartialMatch(window, rateLimitPattern());
    approval_ = RE2::PartialMatch(window, approvalPattern());
  }
}

bool OutputClassifier::feed(std::string_view chunk) {
  const Verdict before = verdict();
  const std::size_t startBefore = urlStart_, endBefore = urlEnd_;

  const bool reset = buf_.size() > kRecentOutputLimit;
  if (reset) {
    // Kept only to tell whether the address after the reset is a different one.
    urlBeforeReset_.assign(url());
    buf_.clear();
    rateLimit_ = approval_ = false;
    urlStart_ = std::string::npos;
    urlEnd_ = 0;
  }

  const std::size_t oldSize = buf_.size();
  buf_.append(chunk);
  const std::string_view all(buf_);

  // While a rate limit shows, the approval words cannot change the result.
  if (!rateLimit_) {
    std::string_view window = all.substr(oldSize > kWordOverlap ? oldSize - kWordOverlap : 0);
    const std::size_t first = firstPossibleWordStart(window);
    if (first != std::string_view::npos) scanWords(window.substr(first));
  }

  re2::StringPiece m;
  if (urlStart_ == std::string::npos) {
    std::size_t from = oldSize > kUrlOverlap ? oldSize - kUrlOverlap : 0;
    if (authURLPattern().Match(all, from, all.size(), RE2::UNANCHORED, &m, 1)) {
      urlStart_ = static_cast<std::size_t>(m.data() - all.data());
      urlEnd_ = urlStart_ + m.size();
    }
  } else if (urlEnd_ == oldSize &&
             urlTailPattern().Match(all, urlEnd_, all.size(), RE2::ANCHOR_START, &m, 1)) {
    urlEnd_ += m.size();
  }

  if (verdict() != before) return true;
  if (reset) return url() != std::string_view(urlBeforeReset_);
  return urlStart_ != startBefore || urlEnd_ != endBefore;
}

}  // namespace tl::pty
