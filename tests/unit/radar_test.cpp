// Scoping a theme: the keyword groups in order, the fallback to theme 1, the generic ticket.
#include "features/radar.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace tl {
namespace {

// Pins how scopeTheme turns free text into a ticket and what that ticket serialises to. The table
// runs themes through it and compares the ticket id and the returned theme, which stays as given
// unless it was empty. The second test takes a theme without a keyword down to its exact JSON
// bytes.
TEST(ScopeTheme, KeywordGroupsInOrder) {
  struct Case {
    std::string theme;
    std::string ticket;
    std::string wantTheme;
  } cases[] = {
      {"", "TICKET-104", "다중 AI 모델 지능형 자동 라우팅 및 쿼터 관리"},
      {"웹 콕핏 무설치 클라우드 샌드박스 지원", "TICKET-105",
       "웹 콕핏 무설치 클라우드 샌드박스 지원"},
      {"실시간 Git Diff 시각화 및 원클릭 AI 커밋", "TICKET-106",
       "실시간 Git Diff 시각화 및 원클릭 AI 커밋"},
      {"스마트워치 원격 작업 승인 및 결재 알림", "TICKET-107",
       "스마트워치 원격 작업 승인 및 결재 알림"},
      {"Git 계정", "TICKET-104", "Git 계정"},  // the first group wins
      {"Watch", "TICKET-107", "Watch"},
      {"diff", "TICKET-712", "diff"},  // case-sensitive: generic
      {"watch", "TICKET-712", "watch"},
  };
  for (const auto& c : cases) {
    // The number matters only for themes without a keyword: 1712 gives TICKET-712, its last three
    // digits.
    auto t = scopeTheme(c.theme, 1712);
    EXPECT_EQ(t.ticketId, c.ticket) << c.theme;
    EXPECT_EQ(t.theme, c.wantTheme);
  }
}

TEST(ScopeTheme, GenericTicketBytes) {
  json::Writer w;
  scopeTheme("a<b", 123456).writeJson(w);
  EXPECT_EQ(w.str(),
            "{\"ticket_id\":\"TICKET-456\",\"theme\":\"a\\u003cb\",\"title\":\"Feature "
            "Implementation: a\\u003cb\",\"problem_statement\":\"a\\u003cb 관련 기능 요구사항 "
            "명세화 및 아키텍처 구현\",\"proposed_solution\":\"코어 백엔드 API 구현 및 "
            "데스크톱/웹 GUI 컴포넌트 연동\",\"target_files\":[\"pkg/server/server\","
            "\"frontend/src/App\"],\"test_criteria\":[\"API 응답 스키마 검증 통과\",\"UI 연동 "
            "테스트 통과\"],\"assigned_role\":\"Fullstack\"}");
}

}  // namespace
}  // namespace tl
