// The watch companion API against a live daemon: the glance over sessions in every state, and
// the one-tap actions as the bytes a real program receives.
#include <gtest/gtest.h>

#include <set>

#include "api/api_support.h"

namespace tl::test {
namespace {

// Uses non-fatal checks, so a wrong status still lets the body and type be compared. `body` is
// matched whole, its trailing newline included.
void expectPlainError(const HttpResult& res, int status, const std::string& body) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
}

// Shared steps for the glance and action tests. The helpers wait for a session to reach its state
// before the test goes on, because the daemon sees a program's output some time after it starts.
class WatchTest : public ApiFixture {
 protected:
  boost::json::value glance() {
    auto res = authed("GET", "/api/watch/glance");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    // `empty()` has to come first, since `back()` on an empty string is undefined.
    EXPECT_FALSE(res.body.empty() || res.body.back() != '\n') << res.body;
    return parseJson(res.body);
  }

  // A session that prints an approval prompt and waits.
  std::string startWaiting() {
    // The long sleep keeps the program alive with its question as the last output, so the state
    // holds for the rest of the test.
    auto id = startShell("printf 'Do you want to apply this edit? [y/n] '; sleep 60");
    // The result of the wait is not checked here; a session that never asks shows up in the
    // caller's counts.
    if (!id.empty()) waitForState(id, "waiting_approval");
    return id;
  }
};

TEST_F(WatchTest, GlanceWithoutSessions) {
  auto res = authed("GET", "/api/watch/glance");
  EXPECT_EQ(res.status, 200);
  // With no sessions the list is `null`, not `[]`, and the two latest_ members are left out.
  // Comparing the whole text pins the member order too.
  EXPECT_EQ(res.body,
            "{\"active_count\":0,\"running_count\":0,\"waiting_approval_count\":0,"
            "\"sessions\":null}\n");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
}

TEST_F(WatchTest, GlanceNamesTheOnlyWaitingSession) {
  auto running = startShell("sleep 60");
  auto waiting = startWaiting();
  ASSERT_FALSE(waiting.empty());
  auto g = glance();
  // The vector comparison is ordered and this list is not alphabetical, so it pins the order in
  // which members are written as well as their presence.
  EXPECT_EQ(keysOf(g), (std::vector<std::string>{
                           "active_count", "running_count", "waiting_approval_count", "sessions",
                           "latest_approval_prompt", "latest_approval_session_id"}));
  EXPECT_EQ(g.at("active_count").as_int64(), 2);
  EXPECT_EQ(g.at("running_count").as_int64(), 1);
  EXPECT_EQ(g.at("waiting_approval_count").as_int64(), 1);
  EXPECT_EQ(str(g, "latest_approval_session_id"), waiting);
  // What the agent asks, as the approval's summary.
  EXPECT_EQ(str(g, "latest_approval_prompt"), "Do you want to apply this edit? [y/n]");
}

TEST_F(WatchTest, GlanceCountsEveryStateAndPicksTheFirstWaiting) {
  auto running = startShell("sleep 60");
  auto waiting1 = startWaiting();
  auto waiting2 = startWaiting();
  auto limited = startShell("echo 'Error: 429 Too Many Requests'; sleep 60");
  auto ended = startShell("exit 0");
  auto named = startSession({{"name", "Reviewer"},
                             {"role", "qa"},
                             {"command", "sh"},
                             {"args",
                              {"-c",
                               "echo 'see https://example.test/login?x=1 now'; "
                               "sleep 60"}}});
  // The glance is a snapshot, so every state must have settled first. For `named`, "now" is
  // printed after the link, so seeing it means the link has arrived as well.
  ASSERT_TRUE(waitForState(limited, "error"));
  ASSERT_TRUE(waitForState(ended, "done"));
  ASSERT_TRUE(waitForText(named, "now").find("now") != std::string::npos);

  auto g = glance();
  // Ended and failed sessions count as active here: one running, two waiting, one error, one done
  // and one named make 6.
  EXPECT_EQ(g.at("active_count").as_int64(), 6);
  // `running` and `named`; printing a sign-in link leaves a session in the running state.
  EXPECT_EQ(g.at("running_count").as_int64(), 2);
  EXPECT_EQ(g.at("waiting_approval_count").as_int64(), 2);
  // The program prints a space after "[y/n]", which the summary drops.
  EXPECT_EQ(str(g, "latest_approval_prompt"), "Do you want to apply this edit? [y/n]");

  // One object per session, six string members in sorted order, matching the session records.
  const auto& list = g.at("sessions").as_array();
  ASSERT_EQ(list.size(), 6u);
  std::string firstWaiting;
  std::set<std::string> ids;
  for (const auto& s : list) {
    EXPECT_EQ(keysOf(s),
              (std::vector<std::string>{"auth_url", "detail", "id", "name", "role", "state"}));
    std::string id = str(s, "id");
    ids.insert(id);
    // Fetched after the glance, so the comparison relies on states that no longer change. The
    // record calls the glance's `detail` `state_detail`.
    auto record = info(id);
    EXPECT_EQ(str(s, "name"), str(record, "name"));
    EXPECT_EQ(str(s, "role"), str(record, "role"));
    EXPECT_EQ(str(s, "state"), str(record, "state"));
    EXPECT_EQ(str(s, "detail"), str(record, "state_detail"));
    EXPECT_EQ(str(s, "auth_url"), str(record, "auth_url"));
    // Taken from the listed order, not assumed to be `waiting1`, so the test does not depend on
    // how sessions are sorted.
    if (firstWaiting.empty() && str(s, "state") == "waiting_approval") firstWaiting = id;
  }
  // Together with the size check, this shows that each session is listed exactly once: a duplicate
  // would leave fewer than six ids.
  EXPECT_EQ(ids, (std::set<std::string>{running, waiting1, waiting2, limited, ended, named}));
  // The latest fields name the first waiting session in the listed order.
  EXPECT_EQ(str(g, "latest_approval_session_id"), firstWaiting);

  // The loop above only shows that two endpoints agree; this one pins the actual values, which
  // both could get wrong alike.
  for (const auto& s : list) {
    std::string id = str(s, "id");
    if (id == limited) {
      EXPECT_EQ(str(s, "state"), "error");
      EXPECT_EQ(str(s, "detail"), "RATE_LIMIT_EXCEEDED");
    } else if (id == ended) {
      EXPECT_EQ(str(s, "state"), "done");
    } else if (id == named) {
      EXPECT_EQ(str(s, "name"), "Reviewer");
      EXPECT_EQ(str(s, "role"), "qa");
      EXPECT_EQ(str(s, "auth_url"), "https://example.test/login?x=1");
      EXPECT_EQ(str(s, "detail"), "");
    } else if (id == waiting1 || id == waiting2) {
      EXPECT_EQ(str(s, "detail"), "Action confirmation required");
    }
  }
}

// The actions as the bytes a program receives: one answer while it asks (its "y" or "n" and
// Enter), 409 and nothing typed while it does not, a dictated reply with its Enter.
TEST_F(WatchTest, ActionsTypeExactBytes) {
  const std::string refused = "{\"detail\":\"No approval is pending\"}\n";
  struct Case {
    std::string body;
    int status;
    // What the action should type; empty with status 200 means the request is accepted but sends
    // nothing.
    std::string typed;
  };
  // `file` must be the recording of session `id` and start empty, because `expected` grows from
  // nothing and covers the whole recording.
  auto run = [&](const std::string& id, const std::string& file, const std::vector<Case>& cases) {
    std::string expected;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      auto body = parseJson(c.body);
      // Added here because the id is known only once the session runs; the bodies in the tables
      // must therefore be JSON objects.
      body.as_object()["session_id"] = id;
      auto res = authed("POST", "/api/watch/action", jsonText(body));
      if (c.status == 200) {
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "{\"ok\":true}\n");
        EXPECT_EQ(res.header("Content-Type"), "application/json");
      } else {
        expectPlainError(res, c.status, refused);
      }
      // A marker after each action shows that nothing else was typed in between.
      ASSERT_EQ(authed("POST", "/api/sessions/" + id + "/input", R"({"data":"|"})").status, 200);
      // For the asking program this grows to "y\r|" and then "y\r|n\r|". A stray byte from an
      // action would land before its marker and break the match.
      expected += c.typed + "|";
      EXPECT_EQ(visible(waitForRecorded(file, expected)), visible(expected));
    }
  };
  std::string idle = projects / "idle.bin";
  auto id = startRecorder(idle);
  ASSERT_FALSE(id.empty());
  // Only approve and deny need a pending question. An empty, missing or null text types not even
  // the Enter, and an unknown action, "APPROVE" in capitals included, is accepted without effect.
  run(id, idle,
      {
          {R"({"action":"approve"})", 409, ""},
          {R"({"action":"deny"})", 409, ""},
          {R"({"action":"voice_reply","text":"run the tests, 한글도"})", 200,
           "run the tests, 한글도\r"},
          {R"({"action":"voice_reply","text":""})", 200, ""},
          {R"({"action":"voice_reply"})", 200, ""},
          {R"({"action":"voice_reply","text":null})", 200, ""},
          {R"({"action":"reboot","text":"x"})", 200, ""},
          {R"({"action":"APPROVE"})", 200, ""},
      });
  // A program whose question stays on its cursor's line while it records what it reads.
  std::string asking = projects / "asking.bin";
  // Raw mode delivers the carriage return unchanged and at once, and with echo off the typed bytes
  // do not disturb the question on screen, so the second answer still finds it pending.
  auto prompt =
      startShell("stty raw -echo && printf 'Allow? [y/n] ' && exec cat > \"$0\"", {asking});
  ASSERT_TRUE(waitForState(prompt, "waiting_approval"));
  run(prompt, asking,
      {
          {R"({"action":"approve"})", 200, "y\r"},
          {R"({"action":"deny"})", 200, "n\r"},
      });
}

TEST_F(WatchTest, BadBodiesAndUnknownSessions) {
  // A live session that no body below names; its state is checked at the end.
  auto id = startShell("sleep 60");
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"", 400, "EOF\n"},
      {"{", 400, "unexpected EOF\n"},
      {"x", 400, "invalid character 'x' looking for beginning of value\n"},
      {"]", 400, "invalid character ']' looking for beginning of value\n"},
      {"[1]", 400,
       "json: cannot unmarshal array into Go value of type models.WatchActionRequest\n"},
      {R"({"session_id":5,"action":"approve"})", 400,
       "json: cannot unmarshal number into Go struct field WatchActionRequest.session_id of type "
       "string\n"},
      {R"({"action":"approve"})", 404, "404 page not found\n"},
      {R"({"session_id":"nope","action":"approve"})", 404, "404 page not found\n"},
      {"null", 404, "404 page not found\n"},
  };
  // Undecodable bodies get 400 before any session is looked up. `null` decodes to an empty
  // request, so it ends in 404 like a body without a session id.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = authed("POST", "/api/watch/action", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(str(info(id), "state"), "running");
}

}  // namespace
}  // namespace tl::test
