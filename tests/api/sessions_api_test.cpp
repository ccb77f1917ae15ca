// The session REST API against a live daemon: replies byte for byte, refusals, the working
// directory fallback, and what input, approve and resize do to a real program's terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "api/api_support.h"

namespace tl::test {
namespace {

namespace fs = std::filesystem;

// Each test sends real HTTP requests to a daemon started by the fixture and compares status,
// headers and body with exact text, since the form of the replies is part of what is checked. A
// reply alone is not taken as proof: sessions run small shell scripts whose terminal text,
// recorded input or process state shows what really happened. Event sockets are opened before the
// request whose event they wait for, and stderr is captured around single requests to read the
// audit lines. Tests that expect refusals often end by listing the sessions, to show that nothing
// was left behind.
class SessionsApiTest : public ApiFixture {};

// The content type is plain text even when the body holds a JSON object, as in the 400 and 500
// replies below, so callers pass the body as exact text, final newline included.
void expectPlainError(const HttpResult& res, int status, const std::string& body) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
}

// Whether `name` resolves through PATH as the daemon would look it up.
bool onPath(const std::string& name) {
  // An unset PATH is treated as an empty one, which the loop below turns into a single lookup in
  // the current directory.
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  std::size_t start = 0;
  // The comparison is <= so that an empty last entry is still visited. With "/bin:" the second
  // round starts at 5, equal to the size, and yields an empty directory; with < it would be
  // skipped.
  while (start <= rest.size()) {
    auto colon = rest.find(':', start);
    std::string dir =
        rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // By POSIX convention an empty PATH entry stands for the current directory.
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

// An empty list is written as null, not as [], so a client has to accept both null and an array
// here.
TEST_F(SessionsApiTest, ListWithoutSessionsIsNull) {
  auto res = authed("GET", "/api/sessions");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "null\n");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
}

TEST_F(SessionsApiTest, EmptyBodyStartsBashAgentAndAnnouncesIt) {
  // Subscribed before the session is created; a socket opened afterwards could miss the
  // session_created event.
  WsClient events;
  connectEvents(events);

  // Taken before the request, so created_at can be bounded from below without depending on how
  // long the reply takes.
  auto before = std::chrono::system_clock::now();
  auto res = authed("POST", "/api/sessions", "{}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  ASSERT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');

  // Every field in declaration order; empty detail, URL and task ID are left out.
  std::smatch m;
  // The request names no directory, so the record should show the one the daemon falls back to.
  std::string cwd = fallbackCwd();
  std::regex shape(
      R"re(\{"id":"([0-9a-f]{8})","name":"Agent","command":"bash","args":null,"cwd":"([^"]*)",)re"
      R"re("role":"","state":"running","created_at":([0-9]+),"pid":([0-9]+),"cpu_percent":0,)re"
      R"re("memory_mb":0,"last_output_snippet":"(?:[^"\\]|\\.)*"\}\n)re");
  // The whole body has to match, closing newline included, so an added, missing or reordered field
  // fails here. The match results point into res.body, which must stay unchanged while they are
  // read.
  ASSERT_TRUE(std::regex_match(res.body, m, shape)) << res.body;
  std::string id = m[1];
  EXPECT_EQ(m[2].str(), cwd);
  auto createdAt = std::stoll(m[3]);
  // created_at is in whole seconds. If the request began at 100.9, nowSec is 100 and values from
  // 99 to 105 pass, which leaves room for rounding and a slow start.
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(createdAt, nowSec - 1);
  EXPECT_LE(createdAt, nowSec + 5);
  int pid = std::stoi(m[4]);
  EXPECT_GT(pid, 0);
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the program should be running";

  // The event carries the same record as the reply.
  auto created = readUntil(events, [](const std::string& msg) {
    return msg.find(R"("type":"session_created")") != std::string::npos;
  });
  ASSERT_TRUE(created);
  // The reply's final newline is cut off and the rest is wrapped unchanged as "data", so reply and
  // event must agree byte for byte.
  EXPECT_EQ(*created, R"({"data":)" + res.body.substr(0, res.body.size() - 1) +
                          R"(,"type":"session_created"})");

  // The program really runs where the record says.
  ASSERT_EQ(authed("POST", "/api/sessions/" + id + "/input",
                   jsonText({{"data", "echo \"WHERE=$(pwd -P)|\"\n"}}))
                .status,
            200);
  // The typed line holds the unexpanded $(pwd -P), so its echo on the terminal cannot satisfy this
  // wait. The closing bar keeps a longer path that merely starts with cwd from matching.
  waitForText(id, "WHERE=" + cwd + "|");

  auto listed = parseJson(authed("GET", "/api/sessions").body);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(str(listed.as_array()[0], "id"), id);
  auto got = info(id);
  EXPECT_EQ(str(got, "name"), "Agent");
  // Arguments that were not given are reported as null, not as an empty array.
  EXPECT_TRUE(got.as_object().at("args").is_null());
}

TEST_F(SessionsApiTest, RecordsKeepNameRoleArgsAndTask) {
  // The command carries spaces and a tab on purpose: it is accepted and recorded as plain "sh",
  // while the name keeps its inner spaces and markup characters.
  auto id = startSession({{"name", "Builder <1> & co"},
                          {"command", "  sh \t"},
                          {"args", {"-c", "sleep 60"}},
                          {"role", "backend"},
                          {"task_id", "task-7"}});
  ASSERT_FALSE(id.empty());
  auto res = authed("GET", "/api/sessions/" + id);
  ASSERT_EQ(res.status, 200);
  // Markup characters are escaped the way the API writes every string.
  EXPECT_NE(res.body.find(R"("name":"Builder \u003c1\u003e \u0026 co","command":"sh",)"
                          R"("args":["-c","sleep 60"],)"),
            std::string::npos)
      << res.body;
  auto v = parseJson(res.body);
  EXPECT_EQ(str(v, "role"), "backend");
  EXPECT_EQ(str(v, "task_id"), "task-7");
  // The optional task_id comes last in the record, which the fixed shape for a record without one
  // cannot show.
  EXPECT_EQ(keysOf(v).back(), "task_id");
}

TEST_F(SessionsApiTest, ListAndGetNameEverySession) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.insert(startShell("sleep 60"));
  // A set drops duplicates, so three entries mean the three identifiers differ.
  ASSERT_EQ(ids.size(), 3u);
  auto listed = parseJson(authed("GET", "/api/sessions").body);
  ASSERT_TRUE(listed.is_array());
  // Compared as sets because the order of the listing is not part of this check.
  std::set<std::string> seen;
  for (const auto& s : listed.as_array()) seen.insert(str(s, "id"));
  EXPECT_EQ(seen, ids);
  for (const auto& id : ids) EXPECT_EQ(str(info(id), "id"), id);
}

TEST_F(SessionsApiTest, UnknownSessionIsNotFound) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/api/sessions/deadbeef", ""},
      {"POST", "/api/sessions/deadbeef/resize", R"({"cols":80,"rows":24})"},
      {"POST", "/api/sessions/deadbeef/input", R"({"data":"x"})"},
      {"POST", "/api/sessions/deadbeef/approve", R"({"approve":true})"},
      {"GET", "/api/sessions/deadbeef/approval", ""},
      {"GET", "/api/sessions/dead%20beef", ""},
  };
  startShell("sleep 60");  // one real session that none of these names
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    expectPlainError(authed(c.method, c.path, c.body), 404, "404 page not found\n");
  }
}

TEST_F(SessionsApiTest, CreateRefusesBadBodiesAndCommands) {
  // One reply covers slashes, backslashes, spaces and tabs inside the name, because all of them
  // break the rule of a single bare executable name.
  const std::string single =
      R"({"detail":"Command must be a single executable binary name without args or slashes"})"
      "\n";
  // The cases go through three stages. Bodies that are no object or have a field of the wrong type
  // fail first, then names that are not a single word, then single words that are not permitted.
  // Outer spaces are trimmed before the later stages, so "  zsh/ " fails for its slash and "  Bash
  // " for its capital letter. The name with a quote and angle brackets passes the second stage and
  // shows that the reply escapes what it quotes.
  struct Case {
    std::string body;
    std::string reply;
    std::string audit;  // expected audit line text, or empty
  } cases[] = {
      {"not json", "{\"detail\":\"Invalid JSON payload\"}\n", ""},
      {"", "{\"detail\":\"Invalid JSON payload\"}\n", ""},
      {"[]", "{\"detail\":\"Invalid JSON payload\"}\n", ""},
      {R"({"command":5})", "{\"detail\":\"Invalid JSON payload\"}\n", ""},
      {R"({"args":"-c"})", "{\"detail\":\"Invalid JSON payload\"}\n", ""},
      {R"({"args":[1]})", "{\"detail\":\"Invalid JSON payload\"}\n", ""},
      {R"({"name":{}})", "{\"detail\":\"Invalid JSON payload\"}\n", ""},
      {R"({"cwd":true})", "{\"detail\":\"Invalid JSON payload\"}\n", ""},
      {R"({"command":"/bin/bash"})", single, ""},
      {R"({"command":"bash -l"})", single, ""},
      {R"({"command":"ba\tsh"})", single, ""},
      {R"({"command":"..\\bash"})", single, ""},
      {R"({"command":"  zsh/ "})", single, ""},
      {R"({"command":"zsh"})", "{\"detail\":\"Command 'zsh' is not permitted\"}\n",
       "[AUDIT] Disallowed command blocked: zsh from IP 127.0.0.1"},
      {R"({"command":"  Bash  "})", "{\"detail\":\"Command 'Bash' is not permitted\"}\n",
       "[AUDIT] Disallowed command blocked: Bash from IP 127.0.0.1"},
      {R"({"command":"sh\"<x>"})",
       "{\"detail\":\"Command 'sh\\\"\\u003cx\\u003e' is not permitted\"}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ::testing::internal::CaptureStderr();
    auto res = authed("POST", "/api/sessions", c.body);
    // This also ends the capture. GoogleTest allows one stderr capture at a time, so it has to
    // happen before the next round starts another, and before any check that could leave the loop.
    std::string log = ::testing::internal::GetCapturedStderr();
    expectPlainError(res, 400, c.reply);
    if (!c.audit.empty()) EXPECT_NE(log.find(c.audit + "\n"), std::string::npos) << log;
  }
  // After every refusal above the list is still empty, so no refused request left a session
  // behind.
  EXPECT_EQ(authed("GET", "/api/sessions").body, "null\n");
}

TEST_F(SessionsApiTest, MissingProgramIsServerErrorWithJsonBody) {
  // The daemon permits both names, so one that is not installed gets past the checks on the name
  // and fails only when the program is looked up. That is why 500 is expected here and not 400.
  std::string missing;
  for (const char* name : {"claude", "agy"}) {
    if (!onPath(name)) {
      missing = name;
      break;
    }
  }
  if (missing.empty()) GTEST_SKIP() << "claude and agy are both installed";
  // Spaces around the name are trimmed before the table is consulted.
  auto res = authed("POST", "/api/sessions", jsonText({{"command", " " + missing + " "}}));
  // The quotes around the program name are escaped inside the JSON text, and parsing the body
  // afterwards confirms that it is still a valid object.
  expectPlainError(res, 500,
                   "{\"detail\":\"Failed to create session: command '" + missing +
                       "' was not found in system PATH: exec: \\\"" + missing +
                       "\\\": executable file not found in $PATH\"}\n");
  EXPECT_TRUE(parseJson(res.body).is_object());
  EXPECT_EQ(authed("GET", "/api/sessions").body, "null\n");
}

TEST_F(SessionsApiTest, WorkingDirectoryIsConfinedWithFallback) {
  TempDir outside;
  fs::create_directories(projects / "app/src");
  fs::create_directory(outside / "secret");
  // The two links point in opposite directions. "escape" lies inside the projects directory but
  // leads out of it, while "way-in" lies outside but leads to projects/app. A check of the path as
  // written would get both wrong.
  fs::create_directory_symlink(outside / "secret", projects / "escape");
  fs::create_directory_symlink(projects / "app", outside / "way-in");
  const std::string fallback = fallbackCwd();
  // Relative paths are taken from the projects directory. "app/src/.." ends at projects/app and is
  // allowed; "app/../.." ends at the parent of projects and gets the fallback. A missing directory
  // gets the fallback too, so a bad cwd does not stop the session from starting.
  struct Case {
    std::string cwd;
    std::string want;
  } cases[] = {
      {"app", projects / "app"},
      {"app/src/..", projects / "app"},
      {projects / "app/src", projects / "app/src"},
      {outside / "way-in", projects / "app"},  // only the resolved path counts
      {".", projects.path()},
      {"", fallback},  // "/projects" is asked for, which the temporary setting does not hold
      {"..", fallback},
      {"app/../..", fallback},
      {"escape", fallback},
      {outside / "secret", fallback},
      {"no-such-dir", fallback},
      {"/", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cwd '" + c.cwd + "'");
    auto id = startSession({{"command", "sh"},
                            {"args", {"-c", "echo \"WHERE=$(pwd -P)|\"; sleep 60"}},
                            {"cwd", c.cwd}});
    ASSERT_FALSE(id.empty());
    // The record is checked here and the program's own pwd next, since the record could name one
    // directory while the program runs in another.
    EXPECT_EQ(str(info(id), "cwd"), c.want);
    waitForText(id, "WHERE=" + c.want + "|");
    ASSERT_EQ(authed("DELETE", "/api/sessions/" + id).status, 200);
  }
}

TEST_F(SessionsApiTest, RefusedDirectoryIsAudited) {
  TempDir outside;
  ::testing::internal::CaptureStderr();
  // The requested directory exists and is a real one, so the only reason to turn it down is that
  // it lies outside the projects directory.
  auto id =
      startSession({{"command", "sh"}, {"args", {"-c", "sleep 60"}}, {"cwd", outside.path()}});
  std::string log = ::testing::internal::GetCapturedStderr();
  // Refusing the directory does not refuse the session: it starts in the fallback directory, which
  // the second audit line has to name.
  ASSERT_FALSE(id.empty());
  EXPECT_NE(log.find("[AUDIT] Directory traversal attempt blocked: requested='" + outside.path() +
                     "', resolved='" + outside.path() + "'\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[AUDIT] Session created id=" + id + " name='Agent' cmd='sh' cwd='" +
                     fallbackCwd() + "' ip=127.0.0.1\n"),
            std::string::npos)
      << log;
}

TEST_F(SessionsApiTest, DeleteTwiceAnswersOkAndAnnouncesBoth) {
  WsClient events;
  connectEvents(events);
  auto id = startShell("sleep 60");
  ASSERT_FALSE(id.empty());
  // Read now because the record answers 404 once the session is deleted. The last check needs the
  // pid: a killed child that nobody has collected still answers signal 0, so ESRCH shows that it
  // was also reaped.
  int pid = static_cast<int>(info(id).as_object().at("pid").as_int64());

  // The second round deletes a session that is already gone and expects the same reply, audit line
  // and event, so a client may repeat the request without handling an error.
  for (int round = 0; round < 2; ++round) {
    ::testing::internal::CaptureStderr();
    auto res = authed("DELETE", "/api/sessions/" + id);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ok\":true}\n");
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_NE(log.find("[AUDIT] Session terminated id=" + id + " ip=127.0.0.1\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(authed("GET", "/api/sessions/" + id).status, 404);
  }
  const std::string deleted = R"({"data":{"session_id":")" + id + R"("},"type":"session_deleted"})";
  int seen = 0;
  // One event is expected for each deletion. The assertion in the loop leaves the test when an
  // event fails to arrive, so the loop cannot run on without end.
  while (seen < 2) {
    auto msg = readUntil(events, [](const std::string& m) {
      return m.find("session_deleted") != std::string::npos;
    });
    ASSERT_TRUE(msg) << "only " << seen << " session_deleted events";
    EXPECT_EQ(*msg, deleted);
    ++seen;
  }
  // The program was killed and collected.
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
  EXPECT_EQ(authed("GET", "/api/sessions").body, "null\n");
}

TEST_F(SessionsApiTest, InputReachesTheProgram) {
  // read -r keeps backslashes as typed, and the brackets show where the line begins and ends. The
  // typed text does not contain "got:[", so its echo cannot be mistaken for the program's answer.
  auto id = startShell("read -r line; echo \"got:[$line]\"; sleep 60");
  ASSERT_FALSE(id.empty());
  // The accented letter checks that text outside ASCII survives the way from JSON to the terminal
  // and back.
  auto res = authed("POST", "/api/sessions/" + id + "/input",
                    jsonText({{"data", "hello \"w\u00f6rld\"\n"}}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  waitForText(id, "got:[hello \"w\u00f6rld\"]");
}

// Input, approve and bodies that do not decode, as seen byte for byte by the program. With
// nothing asked, approve and deny type nothing and answer 409.
TEST_F(SessionsApiTest, ApproveAndInputWriteExactBytes) {
  std::string file = projects / "typed.bin";
  auto id = startRecorder(file);
  ASSERT_FALSE(id.empty());
  const std::string refused = "{\"detail\":\"No approval is pending\"}\n";
  struct Case {
    std::string endpoint;
    std::string body;
    int status;
    std::string typed;
  } cases[] = {
      {"approve", R"({"approve":true})", 409, ""},
      {"approve", R"({"approve":false})", 409, ""},
      {"approve", "{}", 409, ""},
      {"approve", "null", 409, ""},
      {"approve", R"({"approve":"yes"})", 200, ""},
      {"approve", "not json", 200, ""},
      {"approve", "", 200, ""},
      {"input", R"({"data":"a\u0003\u001b[A\t\u00e9"})", 200, "a\x03\x1b[A\t\xc3\xa9"},
      {"input", R"({"data":""})", 200, ""},
      {"input", R"({"data":7})", 200, ""},
      {"input", "[", 200, ""},
  };
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.body);
    auto res = authed("POST", "/api/sessions/" + id + "/" + c.endpoint, c.body);
    if (c.status == 200) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "{\"ok\":true}\n");
    } else {
      expectPlainError(res, c.status, refused);
    }
    // A marker after each case shows that nothing else was typed in between.
    ASSERT_EQ(authed("POST", "/api/sessions/" + id + "/input", R"({"data":"|"})").status, 200);
    expected += c.typed + "|";
    EXPECT_EQ(visible(waitForRecorded(file, expected)), visible(expected));
  }
  EXPECT_EQ(authed("GET", "/api/sessions/" + id + "/approval").status, 404);
}

// A program that asks on its cursor's line: the approval is pending with what it asks, deny
// types "n" and Enter (the program lives on and reads it), approve "y" and Enter, and once the
// program shows its shell prompt below a paragraph full of approval words nothing is pending.
TEST_F(SessionsApiTest, LinePromptsAreAnsweredOnlyWhileAsked) {
  std::string file = projects / "answers.txt";
  auto id = startShell(
      "printf 'Remove build? [y/N] '; IFS= read -r a; printf '%s|' \"$a\" >> \"$0\";"
      " printf 'Overwrite out.txt? (y/n) '; IFS= read -r b; printf '%s|' \"$b\" >> \"$0\";"
      " printf 'Do you want to proceed? Allow, approve, confirm [y/N]\\r\\n$ '; IFS= read -r c;"
      " printf '%s|' \"$c\" >> \"$0\"; exec sleep 60",
      {file});
  ASSERT_FALSE(id.empty());
  const std::string approval = "/api/sessions/" + id + "/approval";
  struct Step {
    const char* prompt;  // the summary pending, or null: none
    bool approve;
    const char* recorded;
  } steps[] = {
      {"Remove build? [y/N]", false, "n|"},
      {"Overwrite out.txt? (y/n)", true, "n|y|"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.prompt);
    ASSERT_TRUE(waitForState(id, "waiting_approval"));
    ASSERT_TRUE(waitUntil([&] {
      auto res = authed("GET", approval);
      return res.status == 200 && str(parseJson(res.body), "summary") == step.prompt;
    }));
    auto record = parseJson(authed("GET", approval).body);
    EXPECT_EQ(str(record, "source"), "screen");
    EXPECT_EQ(str(record, "detail"), step.prompt);
    EXPECT_GT(record.at("since").to_number<double>(), 0);
    auto res = authed("POST", "/api/sessions/" + id + "/approve",
                      step.approve ? R"({"approve":true})" : R"({"approve":false})");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(waitForRecorded(file, step.recorded), step.recorded);
  }
  waitForText(id, "$");
  ASSERT_TRUE(waitForState(id, "running"));
  expectPlainError(authed("POST", "/api/sessions/" + id + "/approve", R"({"approve":true})"), 409,
                   "{\"detail\":\"No approval is pending\"}\n");
  EXPECT_EQ(authed("GET", approval).status, 404);
  // The program is alive and nothing was typed into its last read: a line typed now is its own.
  ASSERT_EQ(authed("POST", "/api/sessions/" + id + "/input", R"({"data":"mine\r"})").status, 200);
  EXPECT_EQ(waitForRecorded(file, "n|y|mine|"), "n|y|mine|");
  EXPECT_EQ(str(info(id), "state"), "running");
}

TEST_F(SessionsApiTest, ResizeChangesTheTerminalSize) {
  // The script prints the size once at the start and again after each line it reads, so a test can
  // ask for the current size by typing a line.
  auto id = startShell("stty size; while read -r l; do stty size; done");
  ASSERT_FALSE(id.empty());
  waitForText(id, "30 100");
  // Sizes are clamped to 10 to 500 columns and 5 to 200 rows. The second case tells clamping from
  // wrapping: 65616 is 65536 + 80 and 65560 is 65536 + 24, so cutting to 16 bits would give 80 by
  // 24 and not 500 by 200. Bodies that do not decode leave the size as it was, which is why the
  // two after it expect the same answer.
  struct Case {
    std::string body;
    std::string size;  // rows cols as stty prints them
  } cases[] = {
      {R"({"cols":120,"rows":40})", "40 120"},
      {R"({"cols":65616,"rows":65560})", "200 500"},  // clamped
      {"not json", "200 500"},
      {R"({"cols":"wide","rows":50})", "200 500"},
      {R"({"cols":0,"rows":-3})", "5 10"},
      {R"({"cols":81,"rows":25,"extra":true})", "25 81"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = authed("POST", "/api/sessions/" + id + "/resize", c.body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"ok\":true}\n");
    // Tag each query so an earlier answer cannot satisfy a later case.
    std::string tag = "q" + std::to_string(++n);
    ASSERT_EQ(
        authed("POST", "/api/sessions/" + id + "/input", jsonText({{"data", tag + "\n"}})).status,
        200);
    // The terminal echoes the tag and the script's answer follows on the next row, so tag and size
    // are matched together.
    waitForText(id, tag + "\n" + c.size);
  }
}

}  // namespace
}  // namespace tl::test

namespace tl::test {
namespace {

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A rename takes one line of text, trimmed, is kept by the session and announced; anything else
// is refused and changes nothing.
TEST_F(SessionsApiTest, RenameKeepsTheNameAndAnnouncesIt) {
  auto id = startShell("sleep 60");
  ASSERT_FALSE(id.empty());
  WsClient events;
  connectEvents(events);
  struct Case {
    std::string name, body;
    int status;
  } refused[] = {
      {"not JSON", "{name", 400},
      {"no name", "{}", 400},
      {"blank", R"({"name":"   "})", 400},
      {"a number", R"({"name":5})", 400},
      {"two lines", R"({"name":"a\nb"})", 400},
      {"an escape", R"({"name":"a\u001b[31m"})", 400},
      {"too long", R"({"name":")" + std::string(121, 'x') + R"("})", 400},
      {"too long in Hangul", R"({"name":")" + repeat("가", 121) + R"("})", 400},
      {"a C1 control", R"({"name":"a\u009b31m"})", 400},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(authed("PATCH", "/api/sessions/" + id, c.body).status, c.status);
  }
  EXPECT_EQ(authed("PATCH", "/api/sessions/nobody", R"({"name":"x"})").status, 404);
  EXPECT_EQ(str(info(id), "name"), "Agent");

  auto res = authed("PATCH", "/api/sessions/" + id, R"({"name":"  리뷰어 🚀 "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(str(parseJson(res.body), "name"), "리뷰어 🚀");
  EXPECT_EQ(str(info(id), "name"), "리뷰어 🚀");
  auto event = readUntil(events, [](const std::string& m) {
    return m.find("\"session_updated\"") != std::string::npos;
  });
  ASSERT_TRUE(event);
  auto v = parseJson(*event);
  EXPECT_EQ(str(v.at("data"), "id"), id);
  EXPECT_EQ(str(v.at("data"), "name"), "리뷰어 🚀");

  // The limit counts characters, as the Cockpit's field does, not the bytes of UTF-8.
  const std::string longest = repeat("가", 120);
  auto full = authed("PATCH", "/api/sessions/" + id, R"({"name":")" + longest + R"("})");
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(str(info(id), "name"), longest);
}

// The figures of a session are its whole process tree's: a child that spins shows as processor
// time of the session, and every live session holds some resident memory. Bounded waits only;
// the busy session is told from the idle one, never measured against a number of the clock.
TEST_F(SessionsApiTest, UsageFiguresAreTheSessionsOwn) {
  auto busy = startShell("sh -c 'while :; do :; done' & wait");
  auto idle = startShell("sleep 60");
  ASSERT_FALSE(busy.empty());
  ASSERT_FALSE(idle.empty());
  auto figure = [&](const std::string& id, const char* key) {
    auto v = info(id);
    return v.is_object() ? v.at(key).to_number<double>() : -1.0;
  };
  EXPECT_TRUE(waitUntil([&] { return figure(busy, "cpu_percent") > 10; }, 30s))
      << jsonText(info(busy));
  EXPECT_LT(figure(idle, "cpu_percent"), figure(busy, "cpu_percent"));
  EXPECT_TRUE(waitUntil([&] { return figure(idle, "memory_mb") > 0; }, 30s));
  EXPECT_GT(figure(busy, "memory_mb"), 0);
}

// GET /api/agents: every agent program the daemon may start, found on the search path or not,
// with the version it reports.
TEST_F(SessionsApiTest, AgentProgramsSayWhatIsInstalled) {
  TempDir bin;
  // The stand-in prints the daemon's secrets after its version if it is handed them.
  std::ofstream(bin / "claude")
      << "#!/bin/sh\necho \"2.1.0 (Claude Code)${TIDE_LOOM_AUTH_TOKEN}${RELAY_TOKEN}\"\n";
  ::chmod((bin / "claude").c_str(), 0755);
  ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
  ScopedEnv token("TIDE_LOOM_AUTH_TOKEN", " the-daemon-token");
  ScopedEnv relay("RELAY_TOKEN", " the-relay-token");
  auto res = authed("GET", "/api/agents");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  std::map<std::string, std::pair<bool, std::string>> seen;
  std::vector<std::string> order;
  const auto listed = parseJson(res.body);
  for (const auto& a : listed.as_array()) {
    EXPECT_EQ(keysOf(a), (std::vector<std::string>{"command", "found", "version"}));
    order.push_back(str(a, "command"));
    seen[str(a, "command")] = {a.at("found").as_bool(), str(a, "version")};
  }
  EXPECT_EQ(order, (std::vector<std::string>{"claude", "codex", "gemini", "agy", "bash"}));
  EXPECT_EQ(seen["claude"], std::make_pair(true, std::string("2.1.0 (Claude Code)")));
  EXPECT_FALSE(seen["agy"].first);
  EXPECT_EQ(seen["agy"].second, "");
  EXPECT_TRUE(seen["bash"].first);
  EXPECT_NE(seen["bash"].second.find("bash"), std::string::npos);
}

// Requests that arrive while the programs are being asked share that one check: a slow
// program is started once, however many dialogs open at the same moment.
TEST_F(SessionsApiTest, ConcurrentAgentListingsShareOneCheck) {
  TempDir bin;
  const std::string calls = bin / "calls";
  std::ofstream(bin / "claude") << "#!/bin/sh\necho run >> '" << calls
                                << "'\nsleep 2\necho 2.1.0\n";
  ::chmod((bin / "claude").c_str(), 0755);
  ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
  std::vector<HttpResult> results(4);
  {
    std::vector<std::thread> askers;
    for (auto& r : results) askers.emplace_back([&r, this] { r = authed("GET", "/api/agents"); });
    for (auto& t : askers) t.join();
  }
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(str(parseJson(r.body).as_array().at(0), "version"), "2.1.0");
  }
  EXPECT_EQ(readWholeFile(calls), "run\n");
}

}  // namespace
}  // namespace tl::test
