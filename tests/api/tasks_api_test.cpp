// The task board against a live daemon: seeding and the store's exact bytes, the routes with
// their replies and events, the PATCH rules, restarts over the same HOME, a store that does not
// parse, and a task dispatched to a real bash session that becomes DONE when it ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "api/api_support.h"
#include "features/tasks.h"
#include "models/task_item.h"
#include "support/manual_clock.h"

namespace tl::test {
namespace {

// Fixture for tests that drive the task board over HTTP and the event socket. Overriding clock()
// puts the daemon on wallClock, so time moves only when a test calls advance(). The helpers look
// at the board from three sides: board() asks the API, storeHolds() reads the file, and
// eventsBeforeAMarker() listens to the announcements.
class TasksApiTest : public ApiFixture {
 protected:
  // Stands still, so creation times and generated IDs are known to the millisecond.
  ManualClock wallClock{std::chrono::milliseconds(1'800'000'042'123)};
  Clock clock() override { return wallClock.clock(); }

  std::string tasksFile() const { return home / ".tide-loom/tasks.json"; }

  // The board as a map from ID to record.
  std::map<std::string, boost::json::value> board() {
    // Each call sends a new GET, so the map is a snapshot. An empty board replies with null, not
    // an array, and gives an empty map. Records sharing an ID would collapse into one entry, the
    // last one winning.
    auto res = authed("GET", "/api/tasks");
    EXPECT_EQ(res.status, 200);
    std::map<std::string, boost::json::value> out;
    auto v = parseJson(res.body);
    if (v.is_array()) {
      for (auto& t : v.as_array()) out[str(t, "id")] = t;
    }
    return out;
  }

  // Walks a snapshot, so the deletes don't disturb the loop. IDs go into the path as they are and
  // must need no percent-encoding. A failed ASSERT leaves this helper only, not the test that
  // called it.
  void deleteAll() {
    for (auto& [id, t] : board()) ASSERT_EQ(authed("DELETE", "/api/tasks/" + id).status, 200);
  }

  // Creates a marker task and returns the events that came before its announcement: a change
  // announced before the marker's was made shows among them.
  std::vector<std::string> eventsBeforeAMarker(WsClient& ws) {
    // The marker stays on the board afterwards. EXPECT is used because ASSERT can't return from a
    // function that has a value to return.
    EXPECT_EQ(authed("POST", "/api/tasks", R"({"id":"marker"})").status, 200);
    std::vector<std::string> seen;
    auto marker = readUntil(ws, [&](const std::string& m) {
      // Returning true stops the reading, so the marker itself is not in `seen`; whatever arrived
      // earlier is collected in order.
      if (m.find(R"("id":"marker")") != std::string::npos) return true;
      seen.push_back(m);
      return false;
    });
    EXPECT_TRUE(marker) << "the marker task was not announced";
    return seen;
  }

  // Waits until the store file holds `text`.
  bool storeHolds(const std::string& text) {
    // Polls for up to 5 s, so it doesn't matter whether the file is written before or after the
    // reply. The comparison is exact, down to a missing final newline.
    return waitUntil([&] { return readWholeFile(tasksFile()) == text; }, 5s);
  }
};

void expectPlainError(const HttpResult& res, int status, const std::string& body) {
  EXPECT_EQ(res.status, status);
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(TasksApiTest, NewBoardIsSeededAndStoredWithIndent) {
  auto tasks = board();
  ASSERT_EQ(tasks.size(), 3u);
  const auto now = wallClock.clock().unixSeconds();
  struct Seed {
    std::string id, title, status, role;
    std::int64_t age;
  } seeds[] = {{"task-1", "회원 인증 API 리팩토링", "TODO", "backend", 3600},
               {"task-2", "다크모드 테마 토글 버그 수정", "TODO", "frontend", 1800},
               {"task-3", "CI/CD 파이프라인 자동화", "DONE", "devops", 900}};
  for (const auto& s : seeds) {
    auto& t = tasks[s.id];
    EXPECT_EQ(str(t, "title"), s.title);
    EXPECT_EQ(str(t, "status"), s.status);
    EXPECT_EQ(str(t, "role"), s.role);
    EXPECT_EQ(t.at("created_at").as_int64(), now - s.age);
    EXPECT_FALSE(t.as_object().contains("assigned_session_id"));
    // Examples, marked so; none is in progress, as no agent works on them.
    EXPECT_TRUE(t.at("sample").as_bool());
  }
  struct stat st {};
  ASSERT_EQ(::stat(tasksFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home / ".tide-loom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Emptied by deletes: null in the reply and in the file, and still empty after a restart.
  deleteAll();
  EXPECT_EQ(authed("GET", "/api/tasks").body, "null\n");
  EXPECT_TRUE(storeHolds("null"));
  restartServer();
  EXPECT_EQ(authed("GET", "/api/tasks").body, "null\n");
  EXPECT_EQ(readWholeFile(tasksFile()), "null");
}

// Only the daemon marks samples: a rewritten sample is the user's, a moved one stays a sample,
// and a client's own "sample" is ignored on create and on update.
TEST_F(TasksApiTest, SamplesAreTheDaemonsAndARewriteMakesOneTheUsers) {
  struct Case {
    std::string id, patch;
    bool staysSample;
  } cases[] = {{"task-1", R"({"status":"IN_PROGRESS"})", true},
               {"task-1", R"({"sample":false})", true},
               {"task-1", R"({"title":"내 작업"})", false},
               {"task-2", R"({"description":"my notes","sample":true})", false}};
  for (const auto& c : cases) {
    auto res = authed("PATCH", "/api/tasks/" + c.id, c.patch);
    ASSERT_EQ(res.status, 200) << c.patch;
    EXPECT_EQ(parseJson(res.body).as_object().contains("sample"), c.staysSample) << c.patch;
    EXPECT_EQ(board()[c.id].as_object().contains("sample"), c.staysSample) << c.patch;
  }
  auto created = authed("POST", "/api/tasks", R"({"id":"mine","title":"t","sample":true})");
  ASSERT_EQ(created.status, 200);
  EXPECT_FALSE(parseJson(created.body).as_object().contains("sample"));
  // Written over a sample's id, the task is the user's too.
  created = authed("POST", "/api/tasks", R"({"id":"task-3","title":"t","sample":true})");
  EXPECT_FALSE(parseJson(created.body).as_object().contains("sample"));
  auto tasks = board();
  EXPECT_FALSE(tasks["mine"].as_object().contains("sample"));
  EXPECT_FALSE(tasks["task-3"].as_object().contains("sample"));
}

TEST_F(TasksApiTest, StoreBytesAndRoundTripAcrossRestarts) {
  deleteAll();
  auto res = authed(
      "POST", "/api/tasks",
      R"({"id":"t<1>","title":"Fix & ship","description":"line\nnext","status":"REVIEW","role":"qa","assigned_session_id":"ab","created_at":1700000000})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(
      res.body,
      R"({"id":"t\u003c1\u003e","title":"Fix \u0026 ship","description":"line\nnext","status":"REVIEW","role":"qa","assigned_session_id":"ab","created_at":1700000000})"
      "\n");
  // Same key order and escapes as the reply, but indented by two spaces and without a final
  // newline.
  const std::string stored =
      "[\n"
      "  {\n"
      "    \"id\": \"t\\u003c1\\u003e\",\n"
      "    \"title\": \"Fix \\u0026 ship\",\n"
      "    \"description\": \"line\\nnext\",\n"
      "    \"status\": \"REVIEW\",\n"
      "    \"role\": \"qa\",\n"
      "    \"assigned_session_id\": \"ab\",\n"
      "    \"created_at\": 1700000000\n"
      "  }\n"
      "]";
  // Waiting here also means that the chmod and the restart below act on the finished file.
  EXPECT_TRUE(storeHolds(stored)) << readWholeFile(tasksFile());
  ::chmod(tasksFile().c_str(), 0640);

  restartServer();
  // The list is the created task's reply without its newline, set in brackets: nothing was lost or
  // reformatted on the way through the file.
  EXPECT_EQ(authed("GET", "/api/tasks").body,
            "[" + res.body.substr(0, res.body.size() - 1) + "]\n");
  // A later save keeps the mode the user gave the file.
  ASSERT_EQ(authed("PATCH", "/api/tasks/t%3C1%3E", R"({"status":"DONE"})").status, 200);
  struct stat st {};
  ASSERT_EQ(::stat(tasksFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(TasksApiTest, CreateFillsDefaultsAndAnnounces) {
  WsClient ws;
  connectEvents(ws);
  // Moves the clock from ...042123 to ...049123 ms, so the ID and creation time below show that
  // the clock is read at the request and not at startup.
  wallClock.advance(std::chrono::milliseconds(7'000));
  auto res = authed("POST", "/api/tasks", R"({"title":"x"})");
  ASSERT_EQ(res.status, 200);
  auto t = parseJson(res.body);
  std::string id = str(t, "id");
  EXPECT_EQ(id, "task-49123");  // the clock's last five digits of milliseconds
  EXPECT_EQ(str(t, "status"), "TODO");
  EXPECT_EQ(t.at("created_at").as_int64(), wallClock.clock().unixSeconds());
  EXPECT_FALSE(t.as_object().contains("assigned_session_id"));
  auto msg = ws.read(5s);
  ASSERT_TRUE(msg);
  // The event's data is the reply's object byte for byte, without the newline, and "data" comes
  // before "type".
  EXPECT_EQ(*msg,
            R"({"data":)" + res.body.substr(0, res.body.size() - 1) + R"(,"type":"task_created"})");

  // Generated IDs never replace each other within one millisecond: the next free number.
  for (int i = 1; i <= 3; ++i) {
    // The clock stands still and task-49123 is taken, so the three creations get 49124, 49125 and
    // 49126.
    EXPECT_EQ(str(parseJson(authed("POST", "/api/tasks", "{}").body), "id"),
              "task-" + std::to_string(49123 + i));
  }

  // An existing ID given by the client replaces that task.
  ASSERT_EQ(authed("POST", "/api/tasks", R"({"id":"task-1","title":"again"})").status, 200);
  // The replacement is complete: the description left out of the request becomes empty instead of
  // keeping the seed's text.
  EXPECT_EQ(str(board()["task-1"], "title"), "again");
  EXPECT_EQ(str(board()["task-1"], "description"), "");
}

TEST_F(TasksApiTest, BadBodiesAndUnknownIds) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/api/tasks", "{", 400, "unexpected EOF\n"},
      {"POST", "/api/tasks", R"({"title":3})", 400,
       "json: cannot unmarshal number into Go struct field models.TaskItem.title of type "
       "string\n"},
      {"PATCH", "/api/tasks/task-1", "xyz", 400,
       "invalid character 'x' looking for beginning of value\n"},
      {"PATCH", "/api/tasks/task-1", "[1]", 400,
       "json: cannot unmarshal array into Go value of type map[string]interface {}\n"},
      // The unknown task is reported before the bad body.
      {"PATCH", "/api/tasks/none", "xyz", 404, "404 page not found\n"},
      {"DELETE", "/api/tasks/none", "", 404, "404 page not found\n"},
      {"POST", "/api/tasks/none/dispatch", "", 404, "404 page not found\n"},
  };
  // Every case is refused, so the cases don't depend on each other and the seeded board must be
  // unchanged after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    expectPlainError(authed(c.method, c.target, c.body), c.status, c.reply);
  }
  EXPECT_EQ(board().size(), 3u);
  EXPECT_EQ(str(board()["task-1"], "title"), "회원 인증 API 리팩토링");
  // Without the token nothing is reachable.
  EXPECT_EQ(get("/api/tasks").status, 401);
}

TEST_F(TasksApiTest, PatchRules) {
  // Each case gives the fields expected after patching T, D, S, R. An empty title or role is
  // ignored, while an empty description or status is stored. Values that are not strings, keys in
  // another case and fields a PATCH may not set are skipped without an error, and a null body
  // changes nothing.
  struct Case {
    std::string body;
    std::string title, description, status, role;
  } cases[] = {
      {R"({"title":"T2"})", "T2", "D", "S", "R"},
      {R"({"title":"","description":""})", "T", "", "S", "R"},
      {R"({"role":""})", "T", "D", "S", "R"},
      {R"({"role":"ops","status":""})", "T", "D", "", "ops"},
      {R"({"status":5,"title":null,"description":["x"]})", "T", "D", "S", "R"},
      {R"({"id":"other","assigned_session_id":"x","created_at":1,"Title":"case"})", "T", "D", "S",
       "R"},
      {"null", "T", "D", "S", "R"},
  };
  WsClient ws;
  connectEvents(ws);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Posting the same ID again replaces the task, so each case starts from the same values
    // whatever the last one changed.
    ASSERT_EQ(
        authed("POST", "/api/tasks",
               R"({"id":"p","title":"T","description":"D","status":"S","role":"R","created_at":9})")
            .status,
        200);
    // Takes the creation's event off the socket; otherwise the read after the PATCH would return
    // it instead of the update.
    ASSERT_TRUE(ws.read(5s));  // task_created
    auto res = authed("PATCH", "/api/tasks/p", c.body);
    ASSERT_EQ(res.status, 200);
    auto t = parseJson(res.body);
    EXPECT_EQ(str(t, "id"), "p");
    EXPECT_EQ(str(t, "title"), c.title);
    EXPECT_EQ(str(t, "description"), c.description);
    EXPECT_EQ(str(t, "status"), c.status);
    EXPECT_EQ(str(t, "role"), c.role);
    EXPECT_EQ(t.at("created_at").as_int64(), 9);
    EXPECT_FALSE(t.as_object().contains("assigned_session_id"));
    // Every PATCH is saved and announced, even one that changes nothing.
    auto msg = ws.read(5s);
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, R"({"data":)" + res.body.substr(0, res.body.size() - 1) +
                        R"(,"type":"task_updated"})");
  }
  ASSERT_EQ(authed("DELETE", "/api/tasks/p").status, 200);
  auto msg = ws.read(5s);
  ASSERT_TRUE(msg);
  // A deletion announces the ID alone, not the whole record.
  EXPECT_EQ(*msg, R"({"data":{"id":"p"},"type":"task_deleted"})");
}

// A store that does not parse is kept aside and the board seeded; one that parses as empty is
// the user's empty board.
TEST_F(TasksApiTest, UnparsableStoreIsKeptAsideThenSeeded) {
  struct Case {
    std::string content;
    bool keptAside;
  } cases[] = {
      {"[{\"id\": \"a\", \"title\": \"unfinished", true},
      {"{\"id\":\"a\"}", true},
      {"[{\"id\":\"a\",\"created_at\":\"soon\"}]", true},
      {"[]", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    for (const auto& e : std::filesystem::directory_iterator(home / ".tide-loom")) {
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) {
        std::filesystem::remove(e.path());
      }
    }
    {
      std::ofstream out(tasksFile(), std::ios::binary | std::ios::trunc);
      out << c.content;
    }
    restartServer();
    EXPECT_EQ(board().size(), c.keptAside ? 3u : 0u);
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(home / ".tide-loom")) {
      if (e.path().filename().string().rfind("tasks.json.corrupt-", 0) == 0) {
        aside.push_back(e.path().string());
      }
    }
    ASSERT_EQ(aside.size(), c.keptAside ? 1u : 0u);
    if (c.keptAside) {
      EXPECT_EQ(readWholeFile(aside[0]), c.content);
      struct stat st {};
      ASSERT_EQ(::stat(aside[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(TasksApiTest, DispatchRunsBashAndTheEndMarksTheTaskDone) {
  ASSERT_EQ(authed("POST", "/api/tasks",
                   R"({"id":"d1","title":"A","description":"desc here","role":"backend"})")
                .status,
            200);
  WsClient ws;
  connectEvents(ws);
  auto res = authed("POST", "/api/tasks/d1/dispatch", "ignored body");
  ASSERT_EQ(res.status, 200) << res.body;
  auto info = parseJson(res.body);
  std::string id = str(info, "id");
  EXPECT_EQ(str(info, "name"), "Agent-A");
  EXPECT_EQ(str(info, "command"), "bash");
  EXPECT_EQ(str(info, "role"), "backend");
  EXPECT_EQ(str(info, "task_id"), "d1");
  // With bash -c, "_" becomes $0 and the launch line $1, so a title is printed as data and not
  // parsed as shell code. The exec then turns the same process into the interactive shell, whose
  // exit ends the session.
  EXPECT_EQ(jsonText(info.at("args")),
            jsonText(boost::json::array{"-c", "echo \"$1\"; exec bash", "_", "🚀 A 시작..."}));

  // The task is in progress with the session assigned, announced as such.
  auto updated = readUntil(
      ws, [](const std::string& m) { return m.find("\"task_updated\"") != std::string::npos; });
  ASSERT_TRUE(updated);
  auto task = parseJson(*updated).at("data");
  EXPECT_EQ(str(task, "status"), "IN_PROGRESS");
  EXPECT_EQ(str(task, "assigned_session_id"), id);

  // The launch line, then the initial prompt typed into the interactive shell.
  waitForText(id, "🚀 A 시작...");
  waitForText(id, "[d1] A: desc here");
  // The \n is a JSON escape that the daemon decodes to a newline, which submits the line.
  ASSERT_EQ(authed("POST", "/api/sessions/" + id + "/input", R"({"data":"exit\n"})").status, 200);

  // The dispatch's own update was already read above, so the next task_updated is the one caused
  // by the session's end.
  auto done = readUntil(
      ws, [](const std::string& m) { return m.find("\"task_updated\"") != std::string::npos; });
  ASSERT_TRUE(done);
  task = parseJson(*done).at("data");
  EXPECT_EQ(str(task, "id"), "d1");
  EXPECT_EQ(str(task, "status"), "DONE");
  EXPECT_EQ(str(task, "assigned_session_id"), id);
  // Read without polling: the store must be saved before the event is sent.
  auto stored = decodeTaskList(readWholeFile(tasksFile()));
  ASSERT_TRUE(stored);
  bool found = false;
  for (const auto& t : *stored) {
    if (t.id == "d1") {
      found = true;
      EXPECT_EQ(t.status, "DONE");
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(TasksApiTest, RemovedSessionOrDeletedTaskChangesNothingAtTheEnd) {
  ASSERT_EQ(authed("POST", "/api/tasks", R"({"id":"r1","title":"R"})").status, 200);
  ASSERT_EQ(authed("POST", "/api/tasks", R"({"id":"r2","title":"S"})").status, 200);
  auto first = str(parseJson(authed("POST", "/api/tasks/r1/dispatch").body), "id");
  auto second = str(parseJson(authed("POST", "/api/tasks/r2/dispatch").body), "id");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  WsClient ws;
  // Connecting after both dispatches keeps their own updates out of the events checked below.
  connectEvents(ws);
  // r1's session is removed through the API; r2 is deleted while its session runs.
  ASSERT_EQ(authed("DELETE", "/api/sessions/" + first).status, 200);
  ASSERT_EQ(authed("DELETE", "/api/tasks/r2").status, 200);
  // Deleting a task leaves its session running, so the session's end must later cope with a task
  // that is gone.
  EXPECT_EQ(str(info(second), "state"), "running");
  ASSERT_EQ(authed("POST", "/api/sessions/" + second + "/input", R"({"data":"exit\n"})").status,
            200);
  // The board has seen the end once its state change is announced (observers take it in turn,
  // the event stream's first, on the one I/O thread); nothing after it names a task.
  ASSERT_TRUE(readUntil(ws, [&](const std::string& m) {
    return m.find(second) != std::string::npos && m.find(R"("state":"done")") != std::string::npos;
  }));
  for (const auto& m : eventsBeforeAMarker(ws)) {
    EXPECT_EQ(m.find("task_updated"), std::string::npos) << m;
  }
  // r1 keeps the status its dispatch gave it, since removing a session is not finishing the task,
  // and r2 is not brought back.
  EXPECT_EQ(str(board()["r1"], "status"), "IN_PROGRESS");
  EXPECT_FALSE(board().contains("r2"));
}

// A dispatch whose program cannot start leaves nothing in progress: the task goes back to its
// column, announced, and the daemon's reason is the reply.
TEST_F(TasksApiTest, DispatchThatCannotStartPutsTheTaskBack) {
  ASSERT_EQ(authed("POST", "/api/tasks", R"({"id":"f1","title":"F","status":"REVIEW"})").status,
            200);
  WsClient ws;
  connectEvents(ws);
  setEnv("PATH", "/nonexistent-tide-loom-test");
  auto res = authed("POST", "/api/tasks/f1/dispatch");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(res.body.find("bash"), std::string::npos) << res.body;
  auto t = board()["f1"];
  EXPECT_EQ(str(t, "status"), "REVIEW");
  EXPECT_FALSE(t.as_object().contains("assigned_session_id"));
  auto seen = eventsBeforeAMarker(ws);
  ASSERT_EQ(seen.size(), 1u);
  auto event = parseJson(seen[0]);
  EXPECT_EQ(str(event, "type"), "task_updated");
  EXPECT_EQ(str(event.at("data"), "status"), "REVIEW");
}

// An agent program chosen for the task starts in the chosen repository with the task as its
// first instruction; a folder outside the projects directory or a program not allowed is
// refused before anything changes.
TEST_F(TasksApiTest, DispatchToAnAgentInAChosenFolder) {
  std::filesystem::create_directories(std::filesystem::path(projects.path()) / "web");
  ASSERT_EQ(authed("POST", "/api/tasks",
                   R"({"id":"g1","title":"Fix login","description":"the cookie expires early"})")
                .status,
            200);
  struct Refusal {
    std::string name, body;
    int status;
  } refusals[] = {
      {"folder outside", R"({"command":"sh","cwd":"/etc"})", 400},
      {"folder missing", R"({"command":"sh","cwd":"nowhere"})", 400},
      {"program not allowed", R"({"command":"vim","cwd":"web"})", 400},
      // An object that asks with the wrong types gets no launch shell in its place.
      {"folder not a string", R"({"command":"sh","cwd":5})", 400},
      {"program not a string", R"({"command":["sh"]})", 400},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(authed("POST", "/api/tasks/g1/dispatch", r.body).status, r.status);
    EXPECT_EQ(str(board()["g1"], "status"), "TODO");
  }

  auto res = authed("POST", "/api/tasks/g1/dispatch", R"({"command":"sh","cwd":"web"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto started = parseJson(res.body);
  const std::string id = str(started, "id");
  EXPECT_EQ(str(started, "command"), "sh");
  EXPECT_EQ(str(started, "cwd"),
            std::filesystem::canonical(std::filesystem::path(projects.path()) / "web").string());
  EXPECT_EQ(str(started, "task_id"), "g1");
  EXPECT_EQ(str(board()["g1"], "status"), "IN_PROGRESS");
  // The program is given the title and description as the first line typed into it.
  waitForText(id, "Fix login: the cookie expires early");
}

// Every member a client sends has a bound, and so has the board: beyond them the request is
// refused with a detail that names the bound, and nothing is kept or written.
TEST_F(TasksApiTest, FieldsAndTheBoardHaveBounds) {
  deleteAll();
  auto big = [](std::size_t n) { return std::string(n, 'x'); };
  struct Case {
    std::string member;
    std::size_t bound;
    std::string detail;
  } cases[] = {
      {"id", kMaxTaskShortFieldBytes, "Task id is too long: at most 128 bytes"},
      {"title", kMaxTaskTitleBytes, "Task title is too long: at most 500 bytes"},
      {"description", kMaxTaskDescriptionBytes,
       "Task description is too long: at most 16384 bytes"},
      {"status", kMaxTaskShortFieldBytes, "Task status is too long: at most 128 bytes"},
      {"role", kMaxTaskShortFieldBytes, "Task role is too long: at most 128 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto over = authed("POST", "/api/tasks", jsonText({{c.member, big(c.bound + 1)}}));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "{\"detail\":\"" + c.detail + "\"}\n");
    boost::json::object fits{{"id", "fits"}};
    fits[c.member] = big(c.bound);
    auto at = authed("POST", "/api/tasks", jsonText(fits));
    EXPECT_EQ(at.status, 200) << at.body;
  }
  ASSERT_EQ(authed("PATCH", "/api/tasks/fits", R"({"title":"short"})").status, 200);
  auto patch =
      authed("PATCH", "/api/tasks/fits", jsonText({{"title", big(kMaxTaskTitleBytes + 1)}}));
  EXPECT_EQ(patch.status, 413);
  EXPECT_EQ(str(board().at("fits"), "title"), "short") << "a refused update changes nothing";
}

class TasksApiFullBoard : public TasksApiTest {
 protected:
  void configureEnvironment() override {
    std::string file = "[";
    for (std::size_t i = 0; i < kMaxTasks; ++i) {
      file += std::string(i ? "," : "") + R"({"id":"t)" + std::to_string(i) +
              R"(","title":"","description":"","status":"TODO","role":"","created_at":1})";
    }
    file += "]";
    std::filesystem::create_directories(home / ".tide-loom");
    std::ofstream(tasksFile(), std::ios::binary) << file;
  }
};

TEST_F(TasksApiFullBoard, AFullBoardTakesNoNewTask) {
  ASSERT_EQ(board().size(), kMaxTasks);
  auto refused = authed("POST", "/api/tasks", R"({"title":"one more"})");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "{\"detail\":\"The task board is full: it holds at most 1000 tasks\"}\n");
  // Replacing one of them still works, and after a delete there is room again.
  EXPECT_EQ(authed("POST", "/api/tasks", R"({"id":"t7","title":"replaced"})").status, 200);
  EXPECT_EQ(authed("DELETE", "/api/tasks/t8").status, 200);
  EXPECT_EQ(authed("POST", "/api/tasks", R"({"title":"one more"})").status, 200);
  EXPECT_EQ(board().size(), kMaxTasks);
}

}  // namespace
}  // namespace tl::test
