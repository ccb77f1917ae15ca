// The daemon under clients that stall it: input nobody reads, routes without a token, state
// changes that must keep their order, and viewers that join late.
#include <algorithm>
#include <thread>

#include "api_support.h"
#include "pty/screen_model.h"
#include "server/route_table.h"

namespace tl::test {
namespace {

class RobustCore : public ApiFixture {};

TEST_F(RobustCore, StalledInputHoldsUpNoOtherRequest) {
  // The program never reads: its input queue fills and every further writer waits on it.
  auto id = startShell("stty -icanon; echo STALLED; sleep 600");
  ASSERT_FALSE(id.empty());
  waitForText(id, "STALLED");
  std::string big = jsonText({{"data", std::string(512 * 1024, 'x')}});
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] { authed("POST", "/api/sessions/" + id + "/input", big); });
  }
  // The queue holds more than one message: the writers after it wait for room.
  auto session = server->ptyManager().GetSession(id);
  ASSERT_TRUE(session);
  ASSERT_TRUE(waitUntil([&] { return session->InputBacklog() > big.size(); }, 10s));
  for (int i = 0; i < 5; ++i) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/healthz").status, 200);
    EXPECT_EQ(authed("GET", "/api/sessions").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  authed("DELETE", "/api/sessions/" + id);  // ends the waits at once
  for (auto& t : writers) t.join();
}

TEST_F(RobustCore, EveryRouteThatNeedsTheTokenRefusesWithoutIt) {
  const auto& entries = server->routeTable().entries();
  std::size_t guarded = 0;
  for (const auto& e : entries) {
    if (e.access != http::Access::Token && e.access != http::Access::LocalJson) continue;
    ++guarded;
    std::string target = e.pattern;
    for (std::size_t at; (at = target.find('{')) != std::string::npos;) {
      target.replace(at, target.find('}', at) - at + 1, "x");
    }
    std::string method = e.method.empty() ? "GET" : e.method;
    // A client address of its own for each request, so the failures never add up to a lock-out.
    std::string client = "198.51.100." + std::to_string(guarded);
    auto res = httpRequest(port, method, target, "{}",
                           {{"Content-Type", "application/json"},
                            {"Origin", "http://127.0.0.1"},
                            {"X-Forwarded-For", client}});
    EXPECT_EQ(res.status, 401) << method << " " << target;
  }
  EXPECT_GE(guarded, 10u);
  // The sockets and the public routes are declared too.
  auto has = [&](std::string_view pattern, http::Access access) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const auto& e) { return e.pattern == pattern && e.access == access; });
  };
  EXPECT_TRUE(has("/ws/terminal/{id}", http::Access::WebSocket));
  EXPECT_TRUE(has("/ws/events", http::Access::WebSocket));
  EXPECT_TRUE(has("/healthz", http::Access::Public));
}

TEST_F(RobustCore, EachSessionsStateChangesArriveInOrder) {
  WsClient events;
  connectEvents(events);
  // Three changes in quick succession, several sessions at once. The prompt stays on the cursor's
  // line long enough to be classified on its own even on a loaded machine under a sanitizer.
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    ids.push_back(startShell(
        "printf 'Do you want to continue? '; sleep 0.4; printf '\\nrate limit reached\\n'"));
  }
  std::map<std::string, std::vector<std::string>> seen;
  auto allDone = [&] {
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      auto& states = seen[id];
      return !states.empty() && states.back() == "done";
    });
  };
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!allDone() && std::chrono::steady_clock::now() < deadline) {
    auto m = events.read(1s);
    if (!m) continue;
    auto v = parseJson(*m);
    if (str(v, "type") != "state_change") continue;
    const auto& data = v.as_object().at("data");
    seen[str(data, "session_id")].push_back(str(data, "state"));
  }
  for (const auto& id : ids) {
    EXPECT_EQ(seen[id], (std::vector<std::string>{"waiting_approval", "error", "done"})) << id;
  }
}

TEST_F(RobustCore, ReplayShowsTheScreenThenLiveWithoutGapOrRepeat) {
  // A counter that prints, waits for the viewer to join, and goes on printing.
  auto id = startShell(
      "stty -echo; i=0; while [ $i -lt 2000 ]; do i=$((i+1)); echo n$i; done; read x; "
      "while [ $i -lt 2300 ]; do i=$((i+1)); echo n$i; done; echo END; sleep 600");
  ASSERT_FALSE(id.empty());
  waitForText(id, "n2000");
  WsClient ws;
  ASSERT_TRUE(ws.connect(port, "/ws/terminal/" + id + "?replay=1",
                         std::string("tide-loom-v1, auth-") + kTestToken));
  authed("POST", "/api/sessions/" + id + "/input", R"({"data":"go\n"})");
  std::vector<std::string> frames;
  std::string live;
  auto end = readUntil(
      ws,
      [&](const std::string& m) {
        frames.push_back(m);
        if (frames.size() > 1) live += m;
        return live.find("END\r\n") != std::string::npos;  // a read may end before its CR LF
      },
      20s);
  ASSERT_TRUE(end) << "no END in " << live.size() << " bytes";
  // First the screen as it was, drawn after a soft reset, with the lines above it as scrollback.
  ASSERT_NE(frames[0].find("\x1b[!p\x1b[?25h\x1b[H\x1b[2J\x1b[3J"), std::string::npos);
  EXPECT_NE(frames[0].find("n1990"), std::string::npos);
  EXPECT_NE(frames[0].find("n2000"), std::string::npos);
  // Then exactly what came after it: nothing repeated, nothing missing.
  std::string want;
  for (int i = 2001; i <= 2300; ++i) want += "n" + std::to_string(i) + "\r\n";
  EXPECT_EQ(live, want + "END\r\n");
  // Drawn together they show what the program's terminal shows.
  pty::ScreenModel viewer(100, 30);
  for (const auto& f : frames) viewer.feed(f);
  auto rows = viewer.text().rows;
  EXPECT_EQ(rows[27], "n2300");
  EXPECT_EQ(rows[28], "END");
}

TEST_F(RobustCore, WithoutReplayOnlyLiveOutputArrives) {
  auto id = startShell("echo EARLY; read x; echo LATE; sleep 600");
  ASSERT_FALSE(id.empty());
  waitForText(id, "EARLY");
  WsClient ws;
  ASSERT_TRUE(
      ws.connect(port, "/ws/terminal/" + id, std::string("tide-loom-v1, auth-") + kTestToken));
  ASSERT_TRUE(ws.sendText("go\n"));  // read only once the socket is subscribed
  std::string text;
  ASSERT_TRUE(readUntil(ws, [&](const std::string& m) {
    text += m;
    return text.find("LATE") != std::string::npos;
  }));
  EXPECT_EQ(text.find("EARLY"), std::string::npos) << text;
}

}  // namespace
}  // namespace tl::test
