// Output classification: the pattern table, the 50000-byte reset, and the incremental
// classifier against a whole-buffer rescan over random chunkings.
#include "pty/classifier.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/classifier_oracle.h"

namespace tl::pty {

std::ostream& operator<<(std::ostream& os, const Classification& c) {
  return os << "{" << c.state << ", \"" << c.detail << "\", \"" << c.url << "\"}";
}

namespace {

struct Case {
  const char* name;
  std::string text;
  std::string_view state;
  std::string_view detail;
  std::string url;
};

std::vector<Case> classificationCases() {
  return {
      {"plain text", "compiling src/main.cpp\r\n$ ", kStateRunning, "", ""},
      {"do you want to, mixed case", "Do You WANT to apply this edit?", kStateWaitingApproval,
       kDetailApproval, ""},
      {"allow", "ALLOW network access", kStateWaitingApproval, kDetailApproval, ""},
      {"approve", "please Approve", kStateWaitingApproval, kDetailApproval, ""},
      {"confirm", "conFIRM deletion", kStateWaitingApproval, kDetailApproval, ""},
      {"proceed needs the question mark", "we proceed now", kStateRunning, "", ""},
      {"proceed?", "Proceed?", kStateWaitingApproval, kDetailApproval, ""},
      {"[y/n]", "overwrite [Y/n] ", kStateWaitingApproval, kDetailApproval, ""},
      {"(y/n)", "continue (y/N)", kStateWaitingApproval, kDetailApproval, ""},
      {"rate limit", "Rate Limit hit", kStateError, kDetailRateLimit, ""},
      {"usage limit reached", "USAGE LIMIT REACHED|", kStateError, kDetailRateLimit, ""},
      {"quota exceeded", "Quota exceeded.", kStateError, kDetailRateLimit, ""},
      {"status code 429", "Status Code 429", kStateError, kDetailRateLimit, ""},
      {"exceeded your current quota", "You exceeded your current quota", kStateError,
       kDetailRateLimit, ""},
      {"rate limit wins over approval", "Allow?\r\n429 Too Many Requests", kStateError,
       kDetailRateLimit, ""},
      {"long s folds to s",
       "u\xc5\xbf"
       "age limit reached",
       kStateError, kDetailRateLimit, ""},
      {"first of two addresses", "go to https://a.example/x?y=1 or http://b.example/",
       kStateRunning, "", "https://a.example/x?y=1"},
      {"http address", "at http://127.0.0.1:8080/cb.", kStateRunning, "",
       "http://127.0.0.1:8080/cb."},
      {"ends at double quote", "href=\"https://a.example/p\">", kStateRunning, "",
       "https://a.example/p"},
      {"ends at single quote", "'https://a.example/q'", kStateRunning, "", "https://a.example/q"},
      {"ends at <", "https://a.example/r<br>", kStateRunning, "", "https://a.example/r"},
      {"ends at >", "https://a.example/s>", kStateRunning, "", "https://a.example/s"},
      {"ends at tab", "https://a.example/t\tx", kStateRunning, "", "https://a.example/t"},
      {"ends at carriage return", "https://a.example/u\r\n", kStateRunning, "",
       "https://a.example/u"},
      {"ends at form feed", "https://a.example/v\fx", kStateRunning, "", "https://a.example/v"},
      {"scheme alone is no address", "http:// and https:// ", kStateRunning, "", ""},
      {"non-ASCII and broken bytes stay in the address",
       "https://x.example/\xc3\xa9\xff"
       "a b",
       kStateRunning, "",
       "https://x.example/\xc3\xa9\xff"
       "a"},
      {"address with approval", "Open https://login.example/auth then confirm",
       kStateWaitingApproval, kDetailApproval, "https://login.example/auth"},
  };
}

TEST(ClassifierTest, PatternTable) {
  for (const Case& c : classificationCases()) {
    SCOPED_TRACE(c.name);
    Classification whole = classifyBuffer(c.text);
    EXPECT_EQ(whole.state, c.state);
    EXPECT_EQ(whole.detail, c.detail);
    EXPECT_EQ(whole.url, c.url);

    OutputClassifier inc;
    bool expectChange = c.state != kStateRunning || !c.url.empty();
    EXPECT_EQ(inc.feed(c.text), expectChange);
    EXPECT_EQ(inc.current(), whole);
  }
}

// The approval and rate-limit words, in lower case.
const std::vector<std::string>& patternWords() {
  static const std::vector<std::string> words = {"allow",
                                                 "approve",
                                                 "confirm",
                                                 "proceed?",
                                                 "[y/n]",
                                                 "(y/n)",
                                                 "do you want to",
                                                 "rate limit",
                                                 "usage limit reached",
                                                 "quota exceeded",
                                                 "429 too many requests",
                                                 "status code 429",
                                                 "exceeded your current quota"};
  return words;
}

// Every word is found after other output, in either case, by the word finder and, where a long s
// stands for an s, by the patterns.
TEST(ClassifierTest, EveryWordFoundInEitherCaseAfterOtherOutput) {
  std::vector<std::string> words = patternWords();
  words.push_back("\xc5\xbftatus code 429");  // long s
  words.push_back(
      "u\xc5\xbf"
      "age limit reached");
  std::string yes;
  for (int i = 0; i < 200; ++i) yes += "y\r\n";
  for (const std::string& word : words) {
    std::string upper = word;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& w : {word, upper}) {
      SCOPED_TRACE(w);
      OutputClassifier inc;
      EXPECT_FALSE(inc.feed(yes));
      EXPECT_TRUE(inc.feed(w));
      EXPECT_EQ(inc.current(), classifyBuffer(yes + w));
      EXPECT_NE(inc.current().state, kStateRunning);
    }
  }
}

TEST(ClassifierTest, ApprovalStaysWhileItsTextRemains) {
  OutputClassifier c;
  EXPECT_TRUE(c.feed("Do you want to run `make`?"));
  EXPECT_EQ(c.current().state, kStateWaitingApproval);
  EXPECT_FALSE(c.feed("\r\nrunning make...\r\n"));
  EXPECT_EQ(c.current().state, kStateWaitingApproval);
  EXPECT_EQ(c.current().detail, kDetailApproval);
}

TEST(ClassifierTest, ResetEdgeAt50000Bytes) {
  struct Edge {
    std::size_t held;
    std::string_view state;
    bool changed;
    std::size_t sizeAfter;
  };
  // The buffer is emptied only when it holds more than 50000 bytes before an append.
  for (Edge e :
       {Edge{50000, kStateWaitingApproval, false, 50003}, Edge{50001, kStateRunning, true, 3}}) {
    SCOPED_TRACE(e.held);
    std::string prompt = "do you want to";
    std::string held = prompt + std::string(e.held - prompt.size(), '.');
    OutputClassifier c;
    c.feed(held);
    ASSERT_EQ(c.buffer().size(), e.held);
    ASSERT_EQ(c.current().state, kStateWaitingApproval);
    EXPECT_EQ(c.feed("ok\n"), e.changed);
    EXPECT_EQ(c.current().state, e.state);
    EXPECT_EQ(c.buffer().size(), e.sizeAfter);
  }
}

TEST(ClassifierTest, AddressChangeAcrossResetIsJudgedByText) {
  const std::string url = "https://login.example/device?code=AB12";
  const std::string fill(50001, '-');
  OutputClassifier c;
  EXPECT_TRUE(c.feed(url + " " + fill));
  EXPECT_FALSE(c.feed("  " + url + " "));  // emptied; the same address at another offset
  EXPECT_EQ(c.current().url, url);
  EXPECT_FALSE(c.feed(fill));
  EXPECT_TRUE(c.feed("  https://login.example/device?code=CD34 "));  // same offset and length
  EXPECT_EQ(c.current().url, "https://login.example/device?code=CD34");
}

// Feeds `chunks` one by one and checks each result against a rescan of what was fed so far;
// reports the first difference only.
bool sameAsRescan(const std::vector<std::string_view>& chunks) {
  OutputClassifier inc;
  RescanOracle oracle;
  for (std::string_view chunk : chunks) {
    if (std::string diff = oracle.feed(inc, chunk); !diff.empty()) {
      ADD_FAILURE() << diff;
      return false;
    }
  }
  return true;
}

TEST(ClassifierTest, EverySplitOfAMatchAgreesWithRescan) {
  const std::string pad(120, '.');
  const std::vector<std::string> texts = {
      "EXCEEDED YOUR CURRENT QUOTA",
      "429 Too Many Request\xc5\xbf",  // long s
      "u\xc5\xbf"
      "age limit reached",
      "Do you want to",
      "proceed?",
      "(Y/N)",
      "https://x",
      "http://login.example/\xe2\x84\xaa/\xc3\xa9?q=1 ",
      "https://a.example/\xe2\x84",  // cut-short character at the end
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const std::string text = pad + t;
    for (std::size_t i = pad.size(); i < text.size(); ++i) {
      std::string_view all(text);
      ASSERT_TRUE(sameAsRescan({all.substr(0, i), all.substr(i)})) << "split at " << i;
      for (std::size_t j = i + 1; j < text.size(); ++j) {
        ASSERT_TRUE(sameAsRescan({all.substr(0, i), all.substr(i, j - i), all.substr(j)}))
            << "split at " << i << " and " << j;
      }
    }
  }
}

// Crafted terminal text: ordinary output, pattern words in random case and folding, near
// misses, addresses of every length that run across chunk boundaries, and broken UTF-8.
class TextMaker {
 public:
  TextMaker(std::uint32_t seed, double wordRate, double urlRate, std::size_t longestUrl = 9000)
      : rng_(seed), wordRate_(wordRate), urlRate_(urlRate), longestUrl_(longestUrl) {}

  std::string make(std::size_t size) {
    std::string out;
    while (out.size() < size) {
      double r = unit();
      if (r < wordRate_) {
        out += patternWord();
      } else if (r < wordRate_ + urlRate_) {
        out += address();
      } else if (r < wordRate_ + urlRate_ + 0.05) {
        out += nearMiss();
      } else {
        out += filler();
      }
    }
    return out;
  }

 private:
  double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // Random letter case; s and k sometimes as their 2- and 3-byte case-fold partners.
  std::string scramble(const std::string& word) {
    std::string out;
    for (char ch : word) {
      double r = unit();
      if ((ch == 's' || ch == 'k') && r < 0.2) {
        out += ch == 's' ? "\xc5\xbf" : "\xe2\x84\xaa";
      } else if (ch >= 'a' && ch <= 'z' && r < 0.6) {
        out += static_cast<char>(ch - 'a' + 'A');
      } else {
        out += ch;
      }
    }
    return out;
  }

  std::string patternWord() {
    return " " + scramble(patternWords()[pick(patternWords().size())]) + " ";
  }

  std::string nearMiss() {
    const std::string& w = patternWords()[pick(patternWords().size())];
    std::string cut =
        scramble(w.substr(0, w.size() - 1 - pick(std::min<std::size_t>(3, w.size() - 1))));
    // Broken schemes, and "://" after something other than "http" or "https".
    static const std::vector<std::string> urlish = {"http:/",    "https:",    "https://", "htt",
                                                    "http://\"", "https:// ", "ftp://",   "ttps://",
                                                    "Http://",   "hhttps://", "a://b://"};
    return pick(2) == 0 ? cut + "\r\n" : urlish[pick(urlish.size())];
  }

  std::string address() {
    static const std::string kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/?=&%.-_:#~+";
    static const std::vector<std::string> kWide = {"\xc3\xa9", "\xe2\x84\xaa", "\xf0\x9f\x98\x80",
                                                   "\xff",     "\x80",         "\xe2\x84"};
    static const std::vector<std::string> kEnds = {" ",  "\"", "'",  "<",  ">",
                                                   "\t", "\n", "\r", "\f", ""};
    std::string out = pick(2) == 0 ? "https://" : "http://";
    std::size_t len = pick(4) == 0 ? 1 + pick(longestUrl_) : 1 + pick(60);
    for (std::size_t i = 0; i < len; ++i) {
      out +=
          unit() < 0.03 ? kWide[pick(kWide.size())] : std::string(1, kChars[pick(kChars.size())]);
    }
    return out + kEnds[pick(kEnds.size())];
  }

  std::string filler() {
    static const std::vector<std::string> kLines = {
        "\x1b[32m\xe2\x9c\x93\x1b[0m Read src/pty/session.cpp (212 lines)\r\n",
        "\x1b[2K\x1b[1G\xe2\xa0\x8b Thinking\xe2\x80\xa6 ",
        "\xe2\x95\xad\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x95\xae\r\n",
        "$ make -j2\r\n[ 42%] Building CXX object core/json.cpp.o\r\n",
        "\xed\x8c\x8c\xec\x9d\xbc \xec\xa0\x80\xec\x9e\xa5 ",
        "tokens: 1234 \xc2\xb7 cost: $0.02\r\n",
        "\xe2\x84",  // a character cut short
        "\xff\xfe",  // not UTF-8 at all
        "   ",
        "sk SK \xe2\x84\xaa \xc5\xbf ",
    };
    return kLines[pick(kLines.size())];
  }

  std::mt19937 rng_;
  double wordRate_, urlRate_;
  std::size_t longestUrl_;
};

TEST(ClassifierTest, IncrementalMatchesWholeBufferRescan) {
  struct Profile {
    std::uint32_t seed;
    double wordRate, urlRate;
    double tinyShare;  // share of 1..12-byte chunks; the others are 1..4096 bytes
  };
  const std::vector<Profile> profiles = {
      {1, 0.0005, 0.0005, 0.5}, {2, 0.002, 0.002, 0.9}, {3, 0.02, 0.01, 0.7},
      {4, 0.0, 0.02, 0.97},     {5, 0.05, 0.0, 0.8},    {6, 0.001, 0.05, 0.9},
      {7, 0.0002, 0.0002, 0.0}, {8, 0.01, 0.003, 0.97},
  };
  constexpr std::size_t kTextSize = 240000;  // crosses the 50000-byte reset four or more times
  // What the crafted text must have exercised, over all profiles.
  std::set<std::string_view> statesSeen;
  std::size_t urlsTouchingEnd = 0, urlsGrown = 0;
  for (const Profile& p : profiles) {
    SCOPED_TRACE("seed " + std::to_string(p.seed));
    const std::string text = TextMaker(p.seed, p.wordRate, p.urlRate).make(kTextSize);
    std::mt19937 rng(p.seed * 7919);
    auto size = [&] {
      bool tiny = std::uniform_real_distribution<double>(0, 1)(rng) < p.tinyShare;
      return std::uniform_int_distribution<std::size_t>(1, tiny ? 12 : 4096)(rng);
    };

    OutputClassifier inc;
    RescanOracle oracle;
    std::string previousUrl;
    std::size_t chunks = 0;
    for (std::size_t at = 0; at < text.size(); ++chunks) {
      std::string_view chunk = std::string_view(text).substr(at, size());
      at += chunk.size();
      ASSERT_EQ(oracle.feed(inc, chunk), "") << "chunk " << chunks;
      const Classification& want = oracle.last();
      statesSeen.insert(want.state);
      if (!want.url.empty() && want.url.end() == std::string_view(oracle.buffer()).end()) {
        ++urlsTouchingEnd;
      }
      if (!previousUrl.empty() && want.url.size() > previousUrl.size() &&
          want.url.substr(0, previousUrl.size()) == previousUrl) {
        ++urlsGrown;
      }
      previousUrl.assign(want.url);
    }
    EXPECT_GE(oracle.resets(), 4u);
    ASSERT_EQ(inc.buffer(), oracle.buffer());
  }
  // Many short streams: every pattern's first appearance meets a random chunk boundary.
  for (std::uint32_t seed = 100; seed < 1600; ++seed) {
    SCOPED_TRACE("short stream " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string text = TextMaker(seed, 0.05, 0.05, 300).make(100 + rng() % 1500);
    std::vector<std::string_view> chunks;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t n = 1 + rng() % (rng() % 4 == 0 ? 200 : 8);
      chunks.push_back(std::string_view(text).substr(at, n));
      at += chunks.back().size();
    }
    ASSERT_TRUE(sameAsRescan(chunks));
  }
  EXPECT_EQ(statesSeen.size(), 3u);
  EXPECT_GT(urlsTouchingEnd, 100u);
  EXPECT_GT(urlsGrown, 100u);
}

}  // namespace
}  // namespace tl::pty
