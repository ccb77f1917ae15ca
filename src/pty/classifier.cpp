// Output classification with three fixed patterns, whole-buffer and incremental.
#include "pty/classifier.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tl::pty {
namespace {

// The words of the two patterns, found in any letter case anywhere in the output.
constexpr std::array<std::string_view, 7> kApprovalWords = {
    "allow", "approve", "confirm", "proceed?", "[y/n]", "(y/n)", "do you want to"};
constexpr std::array<std::string_view, 6> kRateLimitWords = {
    "rate limit",      "usage limit reached",        "quota exceeded", "429 too many requests",
    "status code 429", "exceeded your current quota"};

// "(?i)(" the words, quoted, between "|" ")": case folding there is Unicode's, so a long s
// matches an s and the Kelvin sign a k.
template <std::size_t N>
std::string wordPattern(const std::array<std::string_view, N>& words) {
  std::string pattern = "(?i)(";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) pattern += '|';
    pattern += RE2::QuoteMeta(re2::StringPiece(words[i].data(), words[i].size()));
  }
  return pattern + ")";
}

const RE2& approvalPattern() {
  static const RE2 re(wordPattern(kApprovalWords));
  return re;
}

const RE2& rateLimitPattern() {
  static const RE2 re(wordPattern(kRateLimitWords));
  return re;
}

// Which word groups a scan found.
constexpr unsigned kApprovalGroup = 1;
constexpr unsigned kRateLimitGroup = 2;

// Both word patterns, so new bytes are scanned once for the two of them.
struct WordPatterns {
  WordPatterns() : set(RE2::Options(), RE2::UNANCHORED) {
    set.Add(wordPattern(kApprovalWords), nullptr);   // index 0
    set.Add(wordPattern(kRateLimitWords), nullptr);  // index 1
    set.Compile();
  }
  RE2::Set set;
};

const WordPatterns& wordPatterns() {
  static const WordPatterns patterns;
  return patterns;
}

// The word groups in `wanted` that occur in `text`, by the patterns.
unsigned findWordsByPattern(std::string_view text, unsigned wanted) {
  if (wanted == kRateLimitGroup) {
    return RE2::PartialMatch(text, rateLimitPattern()) ? kRateLimitGroup : 0;
  }
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (wordPatterns().set.Match(text, &hits, &info)) {
    unsigned found = 0;
    for (int h : hits) found |= h == 0 ? kApprovalGroup : kRateLimitGroup;
    return found;
  }
  if (info.kind == RE2::Set::kNoError) return 0;
  // The set ran out of memory: the two patterns one by one.
  return (RE2::PartialMatch(text, approvalPattern()) ? kApprovalGroup : 0) |
         (RE2::PartialMatch(text, rateLimitPattern()) ? kRateLimitGroup : 0);
}

// The only character outside ASCII that case folding turns into a letter of the words: the long
// s (U+017F), which folds to s. The Kelvin sign folds to k, which no word has.
constexpr std::string_view kLongS = "\xC5\xBF";

// Finds the words without the patterns' automaton, as the patterns would in any text without a
// long s: there, only ASCII letters fold into the words' letters, and every other byte ends a
// match. Every byte of every session passes here, so only likely starts are compared with the
// words: on x86-64 those whose first bytes fit a word's, sixteen at a time; elsewhere (and at
// the end) as Wu and Manber's multi-word search skips: the two bytes at the end of a window as
// long as the shortest word tell how far the window can move before a word could fit in it; in
// ordinary text that is most of the time the whole window, and the words that begin at a window
// are compared only where it cannot move.
class WordFinder {
 public:
  WordFinder() : shift_(1 << 16, kShortestWord - 1) {
    std::size_t words = 0;  // spreads the words over the buckets
    add(kApprovalWords, kApprovalGroup, words);
    add(kRateLimitWords, kRateLimitGroup, words);
#if defined(__x86_64__)
    hasSsse3_ = __builtin_cpu_supports("ssse3");
#endif
  }

  unsigned find(std::string_view text, unsigned wanted) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
#if defined(__x86_64__)
    if (hasSsse3_) return findBySsse3(p, text.size(), wanted);
#endif
    return findFrom(p, text.size(), 0, wanted);
  }

 private:
  // The groups among `wanted` of the words that begin at `from` or later.
  unsigned findFrom(const unsigned char* p, std::size_t n, std::size_t from,
                    unsigned wanted) const {
    const unsigned char* shift = shift_.data();
    unsigned found = 0;
    // `last` is the last byte of the window that begins kShortestWord - 1 bytes before it.
    for (std::size_t last = from + kShortestWord - 1; last < n;) {
      if (const unsigned char by = shift[pairIndex(p[last - 1], p[last])]; by != 0) {
        last += by;
        continue;
      }
      const std::size_t start = last - (kShortestWord - 1);
      const unsigned here = wordsAt(p + start, n - start, wanted);
      found |= here;
      wanted &= ~here;
      if (wanted == 0) break;
      ++last;
    }
    return found;
  }

#if defined(__x86_64__)
  // Sixteen starts at a time, as the Teddy search does: each of a word's first kPrefix bytes is
  // looked up by its two halves in tables of eight word buckets, and only a start whose
  // kPrefix bytes all fit one bucket is compared with the words. Case is folded in the tables.
  __attribute__((target("ssse3"))) unsigned findBySsse3(const unsigned char* p, std::size_t n,
                                                        unsigned wanted) const {
    unsigned found = 0;
    std::size_t at = 0;
    for (; at + 16 + kPrefix - 1 <= n; at += 16) {
      __m128i m = bucketsAt(p + at, 0);
      for (std::size_t k = 1; k < kPrefix; ++k) m = _mm_and_si128(m, bucketsAt(p + at, k));
      unsigned lanes =
          ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(m, _mm_setzero_si128()))) &
          0xffff;
      for (; lanes != 0; lanes &= lanes - 1) {
        const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(lanes));
        const unsigned here = wordsAt(p + start, n - start, wanted);
        found |= here;
        wanted &= ~here;
        if (wanted == 0) return found;
      }
    }
    return found | findFrom(p, n, at, wanted);
  }

  // For each of the sixteen starts at `q`, the buckets whose words' byte `k` could be its byte k.
  __attribute__((target("ssse3"))) __m128i bucketsAt(const unsigned char* q, std::size_t k) const {
    const __m128i low = _mm_set1_epi8(0x0f);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k));
    const __m128i lo =
        _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(lowNibble_[k].data())),
                         _mm_and_si128(x, low));
    const __m128i hi =
        _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(highNibble_[k].data())),
                         _mm_and_si128(_mm_srli_epi16(x, 4), low));
    return _mm_and_si128(lo, hi);
  }
#endif

  struct Word {
    std::string_view text;
    unsigned group;
  };
  static constexpr std::size_t kShortestWord = [] {
    std::size_t shortest = SIZE_MAX;
    for (std::string_view w : kApprovalWords) shortest = std::min(shortest, w.size());
    for (std::string_view w : kRateLimitWords) shortest = std::min(shortest, w.size());
    return shortest;
  }();

  static std::size_t pairIndex(unsigned char a, unsigned char b) {
    return a | (b << 8);
  }

  // The groups of the words that begin at `q`, `left` bytes before the end, among those wanted.
  unsigned wordsAt(const unsigned char* q, std::size_t left, unsigned wanted) const {
    unsigned found = 0;
    for (const Word& w : byFirstLetter_[fold(q[0])]) {
      if ((w.group & wanted) != 0 && w.text.size() <= left && equalFolded(q, w.text)) {
        found |= w.group;
      }
    }
    return found;
  }

  static unsigned char fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
  }

  static bool equalFolded(const unsigned char* p, std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (fold(p[k]) != static_cast<unsigned char>(word[k])) return false;
    }
    return true;
  }

  template <std::size_t N>
  void add(const std::array<std::string_view, N>& words, unsigned group, std::size_t& added) {
    for (std::string_view w : words) {
      byFirstLetter_[static_cast<unsigned char>(w[0])].push_back({w, group});
      const auto bucket = static_cast<unsigned char>(1u << (added++ % 8));
      for (std::size_t k = 0; k < kPrefix; ++k) {
        for (unsigned char c : bothCases(w[k])) {
          lowNibble_[k][c & 0x0f] |= bucket;
          highNibble_[k][c >> 4] |= bucket;
        }
      }
      // A window ending in the pair at [at - 1, at] of this word's first kShortestWord bytes
      // moves at most until the word's start could be the window's.
      for (std::size_t at = 1; at < kShortestWord; ++at) {
        for (unsigned char a : bothCases(w[at - 1])) {
          for (unsigned char b : bothCases(w[at])) {
            auto& by = shift_[pairIndex(a, b)];
            by = std::min(by, static_cast<unsigned char>(kShortestWord - 1 - at));
          }
        }
      }
    }
  }

  static std::array<unsigned char, 2> bothCases(char c) {
    const auto lower = static_cast<unsigned char>(c);
    return {lower, static_cast<unsigned char>(std::toupper(lower))};
  }

  std::vector<unsigned char> shift_;                  // by the window's last two bytes
  std::array<std::vector<Word>, 256> byFirstLetter_;  // by the lower-case first byte
  // The word buckets (one bit each) by a prefix byte's low and high half, for each prefix byte.
  static constexpr std::size_t kPrefix = 3;
  alignas(16) std::array<std::array<unsigned char, 16>, kPrefix> lowNibble_{};
  alignas(16) std::array<std::array<unsigned char, 16>, kPrefix> highNibble_{};
  bool hasSsse3_ = false;
};

const WordFinder& wordFinder() {
  static const WordFinder finder;
  return finder;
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

// A byte of authURLPattern's class run: anything but RE2's white space, a quote, "<" or ">".
bool isAddressByte(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '"':
    case '\'':
    case '<':
    case '>':
      return false;
    default:
      return true;
  }
}

// The end of the class run that starts at `from`. A byte test rather than find_first_of, which
// searches the set for each byte: an address can run for tens of kilobytes.
std::size_t addressRunEnd(std::string_view all, std::size_t from) {
  while (from < all.size() && isAddressByte(all[from])) ++from;
  return from;
}

// What authURLPattern finds in `all` from `from` on, without running the regex at every "h" of
// ordinary output (it has one in almost every line): the scheme's "://" is rare, so the search
// goes from one of those to the next and looks back for "http" or "https". The leftmost "://"
// with an address around it gives the leftmost address.
std::optional<std::pair<std::size_t, std::size_t>> findAddress(std::string_view all,
                                                               std::size_t from) {
  for (std::size_t at = from;;) {
    const std::size_t sep = all.find("://", at);
    if (sep == std::string_view::npos) return std::nullopt;
    std::size_t start = std::string_view::npos;
    if (sep >= from + 5 && all.substr(sep - 5, 5) == "https") {
      start = sep - 5;
    } else if (sep >= from + 4 && all.substr(sep - 4, 4) == "http") {
      start = sep - 4;
    }
    if (start != std::string_view::npos) {
      const std::size_t end = addressRunEnd(all, sep + 3);
      if (end > sep + 3) return std::make_pair(start, end);
    }
    at = sep + 1;
  }
}

// A new match of the word patterns ends in the new bytes and is at most 81 bytes long: the
// longest alternative has 27 letters, and case folding can turn a letter into a 3-byte character
// (k into the Kelvin sign). Scanning from this far before the old end covers it with room.
constexpr std::size_t kWordOverlap = 4 * 27;
// A new address has its shortest form ("https://" and one byte) ending in the new bytes.
constexpr std::size_t kUrlOverlap = 16;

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
  // While an approval shows, only a rate limit can change the result.
  const unsigned wanted = approval_ ? kRateLimitGroup : kApprovalGroup | kRateLimitGroup;
  const unsigned found = window.find(kLongS) == std::string_view::npos
                             ? wordFinder().find(window, wanted)
                             : findWordsByPattern(window, wanted);
  approval_ = approval_ || (found & kApprovalGroup) != 0;
  rateLimit_ = rateLimit_ || (found & kRateLimitGroup) != 0;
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
    scanWords(window);
  }

  if (urlStart_ == std::string::npos) {
    if (auto found = findAddress(all, oldSize > kUrlOverlap ? oldSize - kUrlOverlap : 0)) {
      std::tie(urlStart_, urlEnd_) = *found;
    }
  } else if (urlEnd_ == oldSize) {
    urlEnd_ = addressRunEnd(all, urlEnd_);
  }

  if (verdict() != before) return true;
  if (reset) return url() != std::string_view(urlBeforeReset_);
  return urlStart_ != startBefore || urlEnd_ != endBefore;
}

}  // namespace tl::pty
