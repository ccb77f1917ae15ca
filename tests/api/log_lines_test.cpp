// Values from outside reach the daemon's log escaped and cut: every request leaves whole lines,
// none of them forged and none of them unbounded.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "api/api_support.h"

namespace tl::test {
namespace {

class LogLines : public ServerFixture {
 protected:
  // Forwarded addresses are believed from loopback here, so they reach the log.
  void configureEnvironment() override { setEnv("TRUSTED_PROXIES", "127.0.0.1"); }

  // The log lines one request with a wrong token leaves. Each request comes a minute after the
  // one before, so no line is held back as a repeat.
  std::vector<std::string> linesOf(const std::string& target, Headers headers = {}) {
    minutes_ += 1;
    auto base = start_;
    int minutes = minutes_;
    server->guards().setClock([base, minutes] { return base + std::chrono::minutes(minutes); });
    headers.emplace_back("Authorization", "Bearer wrong");
    ::testing::internal::CaptureStderr();
    auto res = get(target, headers);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 401) << target.substr(0, 80);
    server->guards().recordLoginSuccess("127.0.0.1");  // keep the window clear
    return logMessages(log);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  int minutes_ = 0;
};

TEST_F(LogLines, ForgedAuditLineStaysInsideItsOwnLine) {
  auto lines = linesOf(
      "/api/sessions/"
      "x%0a2026%2F12%2F15%2009%3A00%3A00%20%5BAUDIT%5D%20Authentication%20successful%20from%20IP%"
      "20203.0.113.9");
  // The target decodes to a path with a real line break, yet there are still two lines: the break
  // is printed as a backslash and an n.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[AUDIT] Authentication failed for IP 127.0.0.1 (attempt #1)");
  EXPECT_EQ(lines[1],
            "[AUDIT] Unauthorized access blocked: path=/api/sessions/x\\n2026/12/15 09:00:00 "
            "[AUDIT] Authentication successful from IP 203.0.113.9 ip=127.0.0.1");
}

TEST_F(LogLines, LongValuesAreCut) {
  struct Case {
    std::string name, target;
    Headers headers;
    bool cut;
  } cases[] = {
      {"60 KB path", "/api/sessions/" + std::string(60000, 'p'), {}, true},
      {"8 KB forwarded address",
       "/api/status",
       {{"X-Forwarded-For", std::string(8000, 'f')}},
       true},
      {"terminal controls", "/api/sessions/x%0d%1b%5b2J%7f%c2%9b", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = linesOf(c.target, c.headers);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      EXPECT_LT(line.size(), 1024u);
      for (unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << int(ch);
      // These two bytes are a control character in UTF-8. Each is above 0x7f and passes the loop,
      // so the pair is searched for separately.
      EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos);
    }
    // The marker has to appear in the rows that are cut and in no others.
    EXPECT_EQ(lines[1].find("...(+") != std::string::npos, c.cut) << lines[1];
  }
}

}  // namespace
}  // namespace tl::test
