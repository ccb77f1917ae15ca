// The radar routes: the four themes in order with exact bytes for one, and scoping by query.
#include <gtest/gtest.h>

#include "api/api_support.h"
#include "support/manual_clock.h"

namespace tl::test {
namespace {

// Reads the theme list over HTTP and then feeds each name back to the scope route, checking which
// ticket comes out. The fixture replaces the daemon's wall clock with one that stands still,
// because a theme without a known keyword gets a ticket number taken from the time: 1800000000377
// ms ends in 377, so TICKET-377.
class RadarApiTest : public ApiFixture {
 protected:
  ManualClock wallClock{std::chrono::milliseconds(1'800'000'000'377)};
  Clock clock() override { return wallClock.clock(); }
};

TEST_F(RadarApiTest, ThemesInOrder) {
  auto res = authed("GET", "/api/radar/themes");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  auto v = parseJson(res.body);
  ASSERT_EQ(v.as_array().size(), 4u);
  EXPECT_EQ(
      jsonText(v.at(2)),
      R"({"theme_name":"실시간 Git Diff 시각화 및 원클릭 AI 커밋","reporters_count":11,"signals":["에이전트가 수정한 파일들을 IDE 열지 않고 바로 비교하고 싶음","커밋 메시지 자동 생성 기능","브랜치 단위 변경분 일괄 검토"],"impact_score":85,"effort_score":40,"status":"Completed"})");
  std::vector<std::string> expected = {"TICKET-104", "TICKET-105", "TICKET-106", "TICKET-107"};
  for (std::size_t i = 0; i < 4; ++i) {
    std::string name = str(v.at(i), "theme_name");
    std::string q;
    // Encodes each UTF-8 byte as a percent sign and two hex digits, which with the closing zero
    // fills the four bytes of buf. The bytes must be unsigned: a negative char would print as
    // eight digits.
    for (unsigned char c : name) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      q += buf;
    }
    auto t = parseJson(authed("POST", "/api/radar/scope?theme_name=" + q).body);
    EXPECT_EQ(str(t, "ticket_id"), expected[i]);
    EXPECT_EQ(str(t, "theme"), name);
  }
  EXPECT_EQ(get("/api/radar/themes").status, 401);
}

TEST_F(RadarApiTest, ScopeWithoutQueryIsTheFirstThemeAndTicket105HasTheBrokerUrl) {
  auto t = parseJson(authed("POST", "/api/radar/scope").body);
  EXPECT_EQ(str(t, "ticket_id"), "TICKET-104");
  EXPECT_EQ(str(t, "theme"), "다중 AI 모델 지능형 자동 라우팅 및 쿼터 관리");
  // The query is a single Korean syllable; part of a theme's name is enough to pick its ticket.
  auto w = parseJson(authed("POST", "/api/radar/scope?theme_name=%EC%9B%B9").body);
  EXPECT_EQ(str(w, "ticket_id"), "TICKET-105");
  EXPECT_EQ(std::string(w.at("test_criteria").at(0).as_string()),
            std::string(TL_DEFAULT_RELAY_BROKER_URL) +
                " 접속 시 풀 React GUI(칸반, 레이더, 계정관리 등) 즉시 렌더링");
  // A theme no keyword matches is numbered by the clock's milliseconds.
  auto g = parseJson(authed("POST", "/api/radar/scope?theme_name=zzz").body);
  EXPECT_EQ(str(g, "ticket_id"), "TICKET-377");
}

}  // namespace
}  // namespace tl::test
