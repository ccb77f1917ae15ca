// Radar themes and tickets, texts exactly as the Cockpit shows them.
#include "features/radar.h"

#include <mutex>

#include "core/json_writer.h"
#include "core/version.h"
#include "server/reply.h"

namespace tl {
using http::Context;

namespace {

// Shared by the board's first entry and by scopeTheme's default, so a scope request without a
// theme yields the ticket of the first theme on the board.
const char* const kTheme1 = "다중 AI 모델 지능형 자동 라우팅 및 쿼터 관리";

// Plain substring search over the bytes, so case counts and word borders do not: "Git" is found in
// "GitHub" but not in "git".
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The second field, the theme, is left empty in this and the other fixed tickets; scopeTheme fills
// it in with the text the caller asked about.
ScopedTicketSpec ticket104() {
  return {"TICKET-104",
          "",
          "Multi-Account Auto-Switching Engine on Quota Limit",
          "단일 API 계정으로 대량 에이전트 작업 실행 시 429 Rate Limit이 발생하여 전체 "
          "워크플로우가 중단됨",
          "PTY 스트림에서 429 감지 시 등록된 백업 계정으로 자동 스위칭하고 환경변수를 동적 교체",
          {"pkg/server/server", "pkg/pty/pty", "frontend/src/components/AccountManagerView"},
          {"429 발생 시 3초 이내 다음 우선순위 계정으로 Active 전환",
           "WebSocket으로 'account_switched' 이벤트 브로드캐스트",
           "수동 토글 OFF 시 자동 스위칭 비활성화"},
          "Fullstack"};
}

// The broker URL is wrapped in std::string so that the + below joins text, and the criterion
// follows the configured constant instead of repeating the address.
ScopedTicketSpec ticket105() {
  return {"TICKET-105",
          "",
          "Web Cockpit Cloud Workspace & Direct Sandbox Serving",
          "기존 웹 콕핏이 앙상한 검은 터미널 단독 화면만 제공하여 비설치 사용자에게 제품의 "
          "가치가 전달되지 않음",
          "데스크톱 풀 React GUI를 웹에 정적 서빙하고 [내 PC 연결]과 [클라우드 샌드박스 "
          "시작]의 2가지 실행 모드 제공",
          {"cloud_relay_broker/main", "frontend/src/App", "pkg/server/server"},
          {std::string(kDefaultRelayBrokerURL) +
               " 접속 시 풀 React GUI(칸반, 레이더, 계정관리 등) 즉시 렌더링",
           "PIN 페어링으로 내 PC 즉시 원격 조작", "무설치 환경에서도 클라우드 세션 기동 가능"},
          "Fullstack"};
}

ScopedTicketSpec ticket106() {
  return {"TICKET-106",
          "",
          "Real-time Git Diff Inspector & AI Commit Generator",
          "에이전트가 작업한 결과를 확인하기 위해 별도 터미널이나 IDE를 띄워 diff를 확인해야 "
          "하는 불편함",
          "git status 및 unified diff를 실시간 파싱하여 2-Pane UI로 제공하고 추천 커밋 메시지를 "
          "자동 생성",
          {"pkg/server/server", "frontend/src/components/GitReviewView"},
          {"수정/추가/삭제 파일 목록 및 추가/삭제 라인 수 정확히 계산",
           "파일 클릭 시 syntax highlighting된 diff 패치 표시",
           "AI 추천 커밋 메시지 원클릭 클립보드 복사 지원"},
          "Frontend"};
}

// The doubled backslash in the second criterion keeps \n as two visible characters in the ticket
// text rather than a line break.
ScopedTicketSpec ticket107() {
  return {"TICKET-107",
          "",
          "Smartwatch Remote Approval & Glance Companion",
          "이동 중이나 PC를 보지 못하는 상황에서 에이전트의 승인 요청(Waiting Approval)에 즉각 "
          "대응하지 못함",
          "Apple Watch / WearOS 화면 규격에 최적화된 Glance API 및 원터치 [승인/거절/음성응답] "
          "액션 엔드포인트 제공",
          {"pkg/server/server", "frontend/src/components/WatchCompanionView"},
          {"/api/watch/glance 요청 시 최신 승인 대기 세션 ID 및 프롬프트 요약 반환",
           "/api/watch/action 'approve' 호출 시 PTY로 'y\\n' 즉시 주입",
           "Wearable 컴패니언 화면에서 원터치 결재 완료"},
          "DevOps"};
}

// The number is the clock's last three digits without zero padding: 1700000000042 gives
// "TICKET-42". It repeats every 1000 ms, so it serves as a label and not as a unique key.
ScopedTicketSpec genericTicket(std::string_view theme, std::int64_t nowMillis) {
  std::string t(theme);
  return {"TICKET-" + std::to_string(nowMillis % 1000),
          t,
          "Feature Implementation: " + t,
          t + " 관련 기능 요구사항 명세화 및 아키텍처 구현",
          "코어 백엔드 API 구현 및 데스크톱/웹 GUI 컴포넌트 연동",
          {"pkg/server/server", "frontend/src/App"},
          {"API 응답 스키마 검증 통과", "UI 연동 테스트 통과"},
          "Fullstack"};
}

}  // namespace

// The groups are tried from top to bottom and the first hit wins, so their order matters: a theme
// holding both "계정" and "Git" gets ticket 104, not 106. The four themes on the board land on 104,
// 105, 106 and 107 in turn, the last because "스마트워치" contains "워치". Rewording a theme in
// initRadarThemes can therefore change its ticket.
ScopedTicketSpec scopeTheme(std::string_view theme, std::int64_t nowMillis) {
  // The view may be pointed at kTheme1 because that literal lives as long as the program.
  if (theme.empty()) theme = kTheme1;
  ScopedTicketSpec ticket;
  if (containsAny(theme, {"라우팅", "쿼터", "계정"})) {
    ticket = ticket104();
  } else if (containsAny(theme, {"클라우드", "샌드박스", "웹"})) {
    ticket = ticket105();
  } else if (containsAny(theme, {"Git", "Diff", "커밋"})) {
    ticket = ticket106();
  } else if (containsAny(theme, {"워치", "Watch", "결재"})) {
    ticket = ticket107();
  } else {
    // Returned at once because genericTicket has already put the theme into the ticket and its
    // texts.
    return genericTicket(theme, nowMillis);
  }
  // The caller's own wording is kept, even when it is not one of the board's themes.
  ticket.theme = std::string(theme);
  return ticket;
}

// Called from the constructor. The vector's order is the order in which handleRadarThemes replies,
// and the first entry has to stay kTheme1 to agree with scopeTheme's default.
void RadarBoard::initRadarThemes() {
  std::unique_lock lock(radarMu);
  radarThemes = {
      {kTheme1,
       18,
       {"Claude Code와 Antigravity 동시 연동 시 Rate Limit 발생",
        "토큰 소진 시 자동으로 백업 계정으로 전환되면 좋겠어요",
        "각 모델별 할당량 모니터링이 한곳에서 필요합니다"},
       95,
       60,
       "Scoping"},
      {"웹 콕핏 무설치 클라우드 샌드박스 지원",
       14,
       {"PC가 없어도 모바일 브라우저나 태블릿에서 바로 에이전트 실행 원함",
        "로그인 후 즉시 터미널/칸반 열리도록", "기기 설치 없이 테스트 가능한 웹 샌드박스"},
       90,
       50,
       "In Development"},
      {"실시간 Git Diff 시각화 및 원클릭 AI 커밋",
       11,
       {"에이전트가 수정한 파일들을 IDE 열지 않고 바로 비교하고 싶음", "커밋 메시지 자동 생성 기능",
        "브랜치 단위 변경분 일괄 검토"},
       85,
       40,
       "Completed"},
      {"스마트워치 원격 작업 승인 및 결재 알림",
       8,
       {"PC 앞을 비웠을 때 워치에서 진동으로 알림 받고 [승인] 누르고 싶음",
        "음성으로 간단한 지시 전달", "간단한 상태 한눈에 보기 컴패니언"},
       80,
       45,
       "In Development"},
  };
}

// Both handlers capture this, so the board must outlive the route table's use of them.
void RadarBoard::registerRoutes(http::RouteTable& routes) {
  routes.add("GET", "/api/radar/themes", http::Access::Token,
             http::Handler([this](Context& ctx) { handleRadarThemes(ctx); }));
  routes.add("POST", "/api/radar/scope", http::Access::Token,
             http::Handler([this](Context& ctx) { handleRadarScope(ctx); }));
}

void RadarBoard::handleRadarThemes(Context& ctx) {
  json::Writer w;
  {
    // Readers share the lock, so concurrent requests do not wait for each other. The block ends it
    // before the reply is made, since by then the writer holds its own text.
    std::shared_lock lock(radarMu);
    w.beginArray();
    for (const auto& t : radarThemes) t.writeJson(w);
    w.endArray();
  }
  http::replyJson(ctx, w);
}

void RadarBoard::handleRadarScope(Context& ctx) {
  json::Writer w;
  // The theme comes from the query string although the route is a POST; the body is not read. No
  // lock is needed, because scopeTheme works from its own constants and never touches radarThemes.
  scopeTheme(ctx.query("theme_name"), clock_.unixMillis()).writeJson(w);
  http::replyJson(ctx, w);
}

}  // namespace tl
