// Sessions outlive the daemon: a daemon that stops, however it stops (SIGTERM, Ctrl-C, SIGKILL,
// `restart`), leaves every program running under its holder, and the next daemon finds each one
// again with its screen and everything written meanwhile. Only DELETE and `stop --all` end them,
// leaving no process behind.
#include <boost/json.hpp>
#include <csignal>
#include <regex>
#include <thread>

#include "cli_harness.h"
#include "pty/screen_model.h"

namespace tl::clitest {
namespace {

const std::string kToken = "lifetime-token-0123456789";

// The processes running this build's holder for session `id`.
std::vector<pid_t> holdersOf(const std::string& id) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = readText(entry.path() / "cmdline");
    if (cmdline == std::string(kTideLoomBinary) + '\0' + "session-holder" + '\0' + id + '\0') {
      const pid_t pid = std::stoi(name);
      if (processAlive(pid)) out.push_back(pid);
    }
  }
  return out;
}

class SessionLifetime : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    writeLocalConfig(kToken);
    projects = home + "/projects";
    std::filesystem::create_directories(projects);
    extraEnv["TIDE_LOOM_PROJECTS_DIR"] = projects;
  }

  test::Headers auth() const { return {{"Authorization", "Bearer " + kToken}}; }

  // Starts `script` under sh in the projects folder; returns the session's ID.
  std::string createSession(const std::string& script, const std::string& extra = {}) {
    boost::json::object body{{"command", "sh"},
                             {"cwd", "."},
                             {"name", "Survivor"},
                             {"role", "builder"},
                             {"args", boost::json::array{"-c", script}}};
    auto res = test::httpRequest(portNumber(), "POST", "/api/sessions",
                                 boost::json::serialize(body), auth());
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return {};

    return std::string(boost::json::parse(res.body).as_object().at("id").as_string());
  }

  std::optional<boost::json::object> session(const std::string& id) {
    auto res = test::httpRequest(portNumber(), "GET", "/api/sessions", {}, auth());
    if (res.status != 200) return std::nullopt;
    const boost::json::value list = boost::json::parse(res.body);
    if (!list.is_array()) return std::nullopt;  // null: no session at all
    for (const auto& s : list.as_array()) {
      if (s.as_object().at("id").as_string() == id) return s.as_object();
    }
    return std::nullopt;
  }

  std::string stateOf(const std::string& id) {
    auto s = session(id);
    return s ? std::string(s->at("state").as_string()) : "";
  }

  // A new viewer's first message (the screen) and the output after it, read until `until`
  // appears in either.
  std::pair<std::string, std::string> view(const std::string& id, const std::string& until,
                                           std::chrono::milliseconds limit = 60s) {
    test::WsClient ws;
    EXPECT_TRUE(ws.connect(portNumber(), "/ws/terminal/" + id + "?replay=1",
                           "tide-loom-v1, auth-" + kToken));
    std::string snapshot, rest;
    bool first = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto msg = ws.read(1s);
      if (!msg) {
        if (ws.lastReadTimedOut()) continue;
        break;
      }
      (first ? snapshot : rest) += *msg;
      first = false;
      if ((snapshot + rest).find(until) != std::string::npos) break;
    }
    ws.close();
    return {snapshot, rest};
  }

  std::string projects;
};

// The daemon ends by signal; a new one finds the session as it was, and DELETE then ends the
// program, its job and its holder.
class DaemonSignals : public SessionLifetime, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonSignals, SessionsOutliveTheDaemon) {
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy()) << daemon.err();
  // A program that ignores hang-ups and has a child of its own.
  const std::string id = createSession(
      "trap '' HUP; sleep 600 & echo $! > child.pid; echo $$ > leader.pid; echo ready; wait");
  ASSERT_FALSE(id.empty());
  pid_t leader = 0, child = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        leader = std::atoi(readText(projects + "/leader.pid").c_str());
        child = std::atoi(readText(projects + "/child.pid").c_str());
        return leader > 0 && child > 0;
      },
      10s));
  auto before = session(id);
  ASSERT_TRUE(before);
  ASSERT_EQ(holdersOf(id).size(), 1u);
  const unsigned socketDirMode = fileMode(stateDir() + "/run");
  EXPECT_EQ(socketDirMode, 0700u);
  EXPECT_EQ(fileMode(stateDir() + "/run/" + id + ".sock") & 077, 0u);
  EXPECT_TRUE(waitUntil([&] { return exists(stateDir() + "/sessions.json"); }, 5s));
  EXPECT_EQ(fileMode(stateDir() + "/sessions.json"), 0600u);
  EXPECT_EQ(readText(stateDir() + "/sessions.json").find(kToken), std::string::npos);

  daemon.signal(GetParam());
  ASSERT_TRUE(daemon.wait(10s).has_value());
  if (GetParam() == SIGINT) {
    EXPECT_NE(daemon.err().find("1 session keeps running"), std::string::npos) << daemon.err();
    EXPECT_NE(daemon.err().find("tide-loom stop --all"), std::string::npos);
  }
  EXPECT_TRUE(processAlive(leader));
  EXPECT_TRUE(processAlive(child));

  Process& again = launch({"daemon"});
  ASSERT_TRUE(healthy()) << again.err();
  auto after = session(id);
  ASSERT_TRUE(after) << "the session is listed again";
  for (const char* field : {"name", "command", "args", "cwd", "role", "created_at", "pid"}) {
    EXPECT_EQ(after->at(field), before->at(field)) << field;
  }
  EXPECT_EQ(after->at("state"), "running");
  EXPECT_NE(view(id, "ready").first.find("ready"), std::string::npos);

  auto del = test::httpRequest(portNumber(), "DELETE", "/api/sessions/" + id, {}, auth());
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_TRUE(waitUntil([&] { return !processAlive(leader) && !processAlive(child); }, 10s));
  EXPECT_TRUE(waitUntil([&] { return holdersOf(id).empty(); }, 10s));
  EXPECT_FALSE(exists(stateDir() + "/run/" + id + ".sock"));
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonSignals, ::testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const auto& info) {
                           return std::string(info.param == SIGTERM  ? "Term"
                                              : info.param == SIGINT ? "Interrupt"
                                                                     : "Kill");
                         });

// The numbers a stream of "line N" rows holds, in order.
std::vector<int> lineNumbers(const std::string& text) {
  std::vector<int> out;
  static const std::regex re("line (\\d+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

std::vector<std::string> rendered(std::string_view bytes) {
  pty::ScreenModel model(100, 30);
  model.feed(bytes);
  auto text = model.text();
  text.rows.push_back(std::to_string(text.cursorRow) + "," + std::to_string(text.cursorCol));
  return text.rows;
}

// A daemon killed outright while a program prints a numbered line every 10 ms: the program runs
// on (same pid), the next daemon's viewer sees every number once and in order, and the screen
// it draws is what a fresh terminal makes of the whole stream. Holders of the older framing
// (no stored snapshot: the ring is replayed) are reattached by this build's daemon just as well.
class KilledDaemon : public SessionLifetime, public ::testing::WithParamInterface<int> {};

TEST_P(KilledDaemon, LosesNoOutputAndNoScreen) {
  extraEnv["TIDE_LOOM_HOLDER_FRAMING"] = std::to_string(GetParam());
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy()) << daemon.err();
  constexpr int kLines = 1000;
  const std::string id = createSession(
      "i=0; while [ $i -lt " + std::to_string(kLines) +
      " ]; do i=$((i+1)); echo \"line $i\"; sleep 0.01; done; echo finished; sleep 600");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitUntil(
      [&] {
        auto s = session(id);
        auto n = s ? lineNumbers(std::string(s->at("last_output_snippet").as_string()))
                   : std::vector<int>{};
        return !n.empty() && n.back() >= 150;
      },
      30s));
  const auto pid = session(id)->at("pid");
  // Past the first stored snapshot, so the next daemon starts from it.
  std::this_thread::sleep_for(1500ms);
  daemon.signal(SIGKILL);
  ASSERT_TRUE(daemon.wait(10s).has_value());
  // Output goes on into the holder's ring while no daemon runs.
  std::this_thread::sleep_for(1s);

  extraEnv.erase("TIDE_LOOM_HOLDER_FRAMING");
  Process& again = launch({"daemon"});
  ASSERT_TRUE(healthy()) << again.err();
  auto after = session(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at("pid"), pid);
  auto [snapshot, rest] = view(id, "finished");
  std::vector<int> seen = lineNumbers(snapshot + rest);
  std::vector<int> all(kLines);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(seen, all);
  EXPECT_EQ((snapshot + rest).find("were dropped"), std::string::npos);

  std::string stream;
  for (int i = 1; i <= kLines; ++i) stream += "line " + std::to_string(i) + "\r\n";
  stream += "finished\r\n";
  EXPECT_EQ(rendered(view(id, "finished").first), rendered(stream));
}

INSTANTIATE_TEST_SUITE_P(Framing, KilledDaemon, ::testing::Values(1, 2),
                         [](const auto& info) { return "Version" + std::to_string(info.param); });

// A program that floods its terminal and then exits while no daemon runs: the holder keeps a
// bounded ring, the next daemon shows the end of the flood after one marked line saying what
// was dropped, and lists the session as done.
TEST_F(SessionLifetime, FloodAndExitWhileNoDaemonRuns) {
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy()) << daemon.err();
  const std::string go = projects + "/go";
  const std::string id = createSession(
      "echo waiting; while [ ! -e go ]; do sleep 0.05; done; "
      "i=0; while [ $i -lt 400 ]; do i=$((i+1)); "
      "head -c 65536 /dev/zero | tr '\\0' x; echo; done; "
      "echo flood over; exit 3");
  ASSERT_FALSE(id.empty());
  const pid_t program = static_cast<pid_t>(session(id)->at("pid").as_int64());
  ASSERT_TRUE(waitUntil([&] { return !view(id, "waiting", 2s).first.empty(); }, 10s));
  daemon.signal(SIGKILL);
  ASSERT_TRUE(daemon.wait(10s).has_value());

  auto holders = holdersOf(id);
  ASSERT_EQ(holders.size(), 1u);
  auto residentKb = [&] {
    const std::string status = readText("/proc/" + std::to_string(holders[0]) + "/status");
    std::smatch m;
    return std::regex_search(status, m, std::regex("VmRSS:\\s+(\\d+) kB")) ? std::stol(m[1]) : -1;
  };
  const long before = residentKb();
  writeText(go, "");
  ASSERT_TRUE(waitUntil([&] { return !processAlive(program); }, 60s)) << "the program exits";
  ASSERT_EQ(holdersOf(id).size(), 1u) << "the holder keeps the output for the next daemon";
  // 25 MiB were written; the holder keeps its ring of a few. ThreadSanitizer's shadow memory
  // triples what a holder built with it holds.
#if defined(__SANITIZE_THREAD__)
  constexpr long kShadow = 3;
#else
  constexpr long kShadow = 1;
#endif
  EXPECT_LT(residentKb() - before, kShadow * 12 * 1024) << "resident kB grew from " << before;

  Process& again = launch({"daemon"});
  ASSERT_TRUE(healthy()) << again.err();
  EXPECT_TRUE(waitUntil([&] { return stateOf(id) == "done"; }, 20s)) << stateOf(id);
  const std::string screen = view(id, "flood over").first;
  EXPECT_NE(screen.find("flood over"), std::string::npos);
  static const std::regex marker("\\[tide-loom: \\d+ bytes of output were dropped");
  EXPECT_EQ(std::distance(std::sregex_iterator(screen.begin(), screen.end(), marker),
                          std::sregex_iterator()),
            1);
  EXPECT_TRUE(waitUntil([&] { return holdersOf(id).empty(); }, 10s));
}

// Input goes to the terminal the holder passed over, written by the daemon: more than the
// terminal holds, sent while the program reads none, waits for room and arrives whole and in
// order once it reads; a write still waiting when the session is deleted ends with it.
TEST_F(SessionLifetime, InputWaitsForRoomAndArrivesWholeInOrder) {
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy()) << daemon.err();
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += std::to_string(i) + ",";
  auto post = [&](const std::string& id, const std::string& text) {
    return test::httpRequest(portNumber(), "POST", "/api/sessions/" + id + "/input",
                             boost::json::serialize(boost::json::object{{"data", text}}), auth());
  };
  // Reads nothing until the input has been waiting for room a while.
  const std::string id = createSession("stty raw -echo; echo READY; sleep 1; head -c " +
                                       std::to_string(data.size()) + " > got.txt; echo GOT");
  ASSERT_FALSE(id.empty());
  auto shows = [&](const std::string& session, const std::string& text) {
    return waitUntil(
        [&] {
          auto [snapshot, rest] = view(session, text, 2s);
          return (snapshot + rest).find(text) != std::string::npos;
        },
        20s);
  };
  ASSERT_TRUE(shows(id, "READY"));
  EXPECT_EQ(post(id, data).status, 200);
  ASSERT_TRUE(
      waitUntil([&] { return readText(projects + "/got.txt").size() >= data.size(); }, 30s));
  EXPECT_TRUE(readText(projects + "/got.txt") == data) << "the input arrived out of order";

  // Never reads: the write waits until the session goes.
  const std::string stalled = createSession("stty raw -echo; echo STALLED; exec sleep 600");
  ASSERT_FALSE(stalled.empty());
  ASSERT_TRUE(shows(stalled, "STALLED"));
  std::thread writer([&] { post(stalled, data); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(
      test::httpRequest(portNumber(), "DELETE", "/api/sessions/" + stalled, {}, auth()).status,
      200);
  writer.join();  // the waiting write has ended
  EXPECT_TRUE(waitUntil([&] { return holdersOf(stalled).empty(); }, 10s));
}

// `restart` keeps every session; `stop --all` ends them and the daemon, leaving no process and
// no registry behind.
TEST_F(SessionLifetime, RestartKeepsSessionsAndStopAllEndsThem) {
  auto started = run({"start"});
  ASSERT_TRUE(healthy()) << started.out << started.err;
  adoptDaemon(std::stoi(readText(pidPath())));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(createSession("echo up; exec sleep 600"));
  std::vector<pid_t> programs;
  for (const auto& id : ids) programs.push_back(session(id)->at("pid").as_int64());

  auto restarted = run({"restart"});
  adoptDaemon(std::stoi(readText(pidPath())));
  ASSERT_TRUE(healthy()) << restarted.out << restarted.err;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto s = session(ids[i]);
    ASSERT_TRUE(s) << ids[i];
    EXPECT_EQ(s->at("pid").as_int64(), programs[i]);
    EXPECT_TRUE(processAlive(programs[i]));
  }

  auto stopped = run({"stop", "--all"});
  EXPECT_NE(stopped.out.find("✓ 3 sessions ended."), std::string::npos) << stopped.out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(waitUntil([&] { return !processAlive(programs[i]); }, 10s));
    EXPECT_TRUE(holdersOf(ids[i]).empty());
  }
  EXPECT_FALSE(exists(stateDir() + "/sessions.json"));
  EXPECT_FALSE(exists(stateDir() + "/screens"));
  EXPECT_FALSE(healthy(1s));
}

// A stopped (SIGSTOP) holder cannot answer, and each costs the exchange's time limit. The new
// daemon asks the holders side by side, so six of them hold its start up for one time limit, not
// six (30 s), and the holder that answers is taken up as before. The hung ones are listed as
// ended; their sockets stay, since those holders may answer again.
TEST_F(SessionLifetime, HungHoldersDoNotHoldUpTheStart) {
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy()) << daemon.err();
  std::vector<std::string> hung;
  for (int i = 0; i < 6; ++i) hung.push_back(createSession("exec sleep 600"));
  const std::string answering = createSession("echo still here; exec sleep 600");
  ASSERT_FALSE(answering.empty());
  std::vector<pid_t> processes;
  for (const auto& id : hung) {
    ASSERT_EQ(holdersOf(id).size(), 1u) << id;
    processes.push_back(holdersOf(id).front());
    processes.push_back(session(id)->at("pid").as_int64());
    ::kill(holdersOf(id).front(), SIGSTOP);
  }
  daemon.signal(SIGKILL);
  ASSERT_TRUE(daemon.wait(10s).has_value());

  Process& again = launch({"daemon"});
  const bool up = healthy(15s);
  for (pid_t pid : processes) ::kill(pid, SIGKILL);
  ASSERT_TRUE(up) << again.err();
  EXPECT_EQ(stateOf(answering), "running");
  EXPECT_NE(view(answering, "still here").first.find("still here"), std::string::npos);
  for (const auto& id : hung) EXPECT_EQ(stateOf(id), "done") << id;
}

// After the machine restarts the holders are gone: the sessions of the last boot are listed as
// ended with their last screen, and can be removed.
TEST_F(SessionLifetime, SessionsOfAnEarlierBootAreListedAsEnded) {
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy()) << daemon.err();
  const std::string id = createSession("echo the last words; exec sleep 600");
  const pid_t program = session(id)->at("pid").as_int64();
  ASSERT_TRUE(waitUntil([&] { return exists(stateDir() + "/sessions.json"); }, 5s));
  // The screen is kept on disk, where it outlives the machine's restart.
  ASSERT_TRUE(waitUntil([&] { return exists(stateDir() + "/screens/" + id); }, 10s));
  EXPECT_EQ(fileMode(stateDir() + "/screens/" + id), 0600u);
  daemon.signal(SIGKILL);
  ASSERT_TRUE(daemon.wait(10s).has_value());
  for (pid_t holder : holdersOf(id)) ::kill(holder, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return !processAlive(program); }, 10s));
  std::string registry = readText(stateDir() + "/sessions.json");
  registry = std::regex_replace(registry, std::regex("\"boot_id\": \"[^\"]*\""),
                                "\"boot_id\": \"an-earlier-boot\"");
  writeText(stateDir() + "/sessions.json", registry);

  Process& again = launch({"daemon"});
  ASSERT_TRUE(healthy()) << again.err();
  EXPECT_EQ(stateOf(id), "done");
  EXPECT_NE(view(id, "the last words", 5s).first.find("the last words"), std::string::npos);
  EXPECT_FALSE(exists(stateDir() + "/run/" + id + ".sock")) << "the dead holder's socket";
  auto del = test::httpRequest(portNumber(), "DELETE", "/api/sessions/" + id, {}, auth());
  EXPECT_EQ(del.status, 200);
  EXPECT_FALSE(session(id));
  EXPECT_TRUE(waitUntil([&] { return !exists(stateDir() + "/screens/" + id); }, 5s));
}

// A Claude session gets a conversation ID of its own at launch (the CLI's --session-id); after
// the machine restarts, the ended session offers "resume", which starts `claude --resume <id>`
// in the same folder under the same name and ID. The program here records its arguments in
// place of the CLI.
TEST_F(SessionLifetime, AnEndedClaudeSessionResumesItsConversation) {
  writeText(bin + "/claude", "#!/bin/sh\necho \"$*\" >> '" + projects +
                                 "/claude.args'\necho ready\nexec sleep 600\n");
  ::chmod((bin + "/claude").c_str(), 0755);
  Process& daemon = launch({"daemon"});
  ASSERT_TRUE(healthy()) << daemon.err();
  auto res = test::httpRequest(portNumber(), "POST", "/api/sessions",
                               R"({"command":"claude","cwd":".","name":"Planner"})", auth());
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id(boost::json::parse(res.body).at("id").as_string());
  std::smatch m;
  std::string args;
  ASSERT_TRUE(
      waitUntil([&] { return !(args = readText(projects + "/claude.args")).empty(); }, 10s));
  ASSERT_TRUE(std::regex_search(
      args, m,
      std::regex("(^| )--session-id ([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                 "[0-9a-f]{12})\n$")))
      << args;
  // Its hook settings (--settings FILE) come first.
  ASSERT_TRUE(exists(stateDir() + "/agents/" + id));
  const std::string conversation = m[2];
  EXPECT_EQ(readText(stateDir() + "/sessions.json").find(conversation) != std::string::npos, true);
  EXPECT_FALSE(session(id)->contains("resumable"));

  // The machine restarts: the daemon and the holder are gone, the registry names another boot.
  const pid_t program = session(id)->at("pid").as_int64();
  daemon.signal(SIGKILL);
  ASSERT_TRUE(daemon.wait(10s).has_value());
  for (pid_t holder : holdersOf(id)) ::kill(holder, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return !processAlive(program); }, 10s));
  std::string registry = readText(stateDir() + "/sessions.json");
  writeText(stateDir() + "/sessions.json",
            std::regex_replace(registry, std::regex("\"boot_id\": \"[^\"]*\""),
                               "\"boot_id\": \"an-earlier-boot\""));

  Process& again = launch({"daemon"});
  ASSERT_TRUE(healthy()) << again.err();
  auto ended = session(id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->at("state"), "done");
  EXPECT_EQ(ended->at("resumable"), true);
  // What the ended program's hook channel left is gone with it.
  EXPECT_FALSE(exists(stateDir() + "/agents/" + id));

  auto resumed =
      test::httpRequest(portNumber(), "POST", "/api/sessions/" + id + "/resume", {}, auth());
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  auto now = session(id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->at("name"), "Planner");
  EXPECT_EQ(now->at("cwd"), ended->at("cwd"));
  EXPECT_EQ(now->at("state"), "running");
  EXPECT_TRUE(waitUntil(
      [&] {
        return readText(projects + "/claude.args").ends_with("--resume " + conversation + "\n");
      },
      10s))
      << readText(projects + "/claude.args");
  // The resumed program has a hook channel of its own: its settings file exists (the ended
  // program's went with it).
  const std::string resumedArgs = readText(projects + "/claude.args");
  const std::string lastLine =
      resumedArgs.substr(resumedArgs.rfind('\n', resumedArgs.size() - 2) + 1);
  ASSERT_TRUE(std::regex_search(lastLine, m, std::regex("^--settings (\\S+) "))) << lastLine;
  EXPECT_TRUE(exists(m[1])) << m[1];
  // Running again, it is not offered for resuming; a plain shell never is.
  EXPECT_FALSE(session(id)->contains("resumable"));
  auto shell = createSession("exit 0");
  EXPECT_TRUE(waitUntil([&] { return stateOf(shell) == "done"; }, 10s));
  EXPECT_EQ(
      test::httpRequest(portNumber(), "POST", "/api/sessions/" + shell + "/resume", {}, auth())
          .status,
      409);
}

// Stands in for Claude Code's hooks as agent_hooks_test's CLI does: each hook command from the
// --settings file, the event's JSON on standard input, the output logged. "ask CMD" runs the
// PermissionRequest hook with the session's secret and, when the hook says nothing, draws the
// CLI's own permission menu; "ask-forged CMD" runs it with one digit of the secret changed.
constexpr const char* kHookedCli = R"PY(#!/usr/bin/env python3
import json, os, subprocess, sys
args = sys.argv[1:]
settings = json.load(open(args[args.index("--settings") + 1]))
log = open(args[-1], "a", buffering=1)
secret = os.environ.get("TIDE_LOOM_HOOK_SECRET", "")
forged = secret[:-1] + ("1" if secret.endswith("0") else "0")
def hook(event, payload, key):
    command = settings["hooks"][event][0]["hooks"][0]["command"]
    env = dict(os.environ, TIDE_LOOM_HOOK_SECRET=key)
    out = subprocess.run(command, shell=True, text=True, input=json.dumps(payload), env=env,
                         stdout=subprocess.PIPE)
    return "exit %d: %s" % (out.returncode, out.stdout)
print("hooked cli ready", flush=True)
log.write("ready\n")
for line in sys.stdin:
    word, _, command = line.strip().partition(" ")
    if word not in ("ask", "ask-forged"):
        continue
    out = hook("PermissionRequest", {"tool_name": "Bash", "tool_input": {"command": command}},
               secret if word == "ask" else forged)
    log.write("%s -> %s\n" % (command, out))
    if word == "ask" and out == "exit 0: ":
        print("─" * 60 + "\n Bash command\n\n   %s\n\n Do you want to proceed?\n ❯ 1. Yes\n"
              "   2. No" % command, flush=True)
)PY";

// A Claude session's hooks stay its channel across daemons: the registry keeps a verifier of its
// secret (never the secret itself), so the daemon after a kill -9 or a normal stop answers its
// hook, and refuses a forged secret as before. A record written by an older daemon has no
// verifier: that session is reattached, and its hooks are refused, so the CLI asks on its own
// menu, which the daemon reads from the screen.
TEST_F(SessionLifetime, AReattachedSessionKeepsItsHookChannel) {
  writeText(bin + "/claude", kHookedCli);
  ::chmod((bin + "/claude").c_str(), 0755);
  const std::string log = projects + "/claude.log";
  Process* daemon = &launch({"daemon"});
  ASSERT_TRUE(healthy()) << daemon->err();
  auto res = test::httpRequest(
      portNumber(), "POST", "/api/sessions",
      boost::json::serialize(boost::json::object{
          {"command", "claude"}, {"cwd", "."}, {"args", boost::json::array{log}}}),
      auth());
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id(boost::json::parse(res.body).at("id").as_string());
  ASSERT_TRUE(waitUntil([&] { return readText(log).find("ready\n") != std::string::npos; }, 20s))
      << readText(log);
  const auto pid = session(id)->at("pid").as_int64();

  // The secret, as the program's environment holds it; no file of the daemon holds it.
  std::string environ = readText("/proc/" + std::to_string(pid) + "/environ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(environ, m, std::regex("TIDE_LOOM_HOOK_SECRET=([0-9a-f]{32})")));
  const std::string secret = m[1];
  auto filesHoldingSecret = [&] {
    std::vector<std::string> out;
    // Files come and go meanwhile (a store's temporary file): one that went is skipped.
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(stateDir(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec) && readText(it->path()).find(secret) != std::string::npos) {
        out.push_back(it->path());
      }
    }
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return exists(stateDir() + "/sessions.json"); }, 5s));
  EXPECT_EQ(fileMode(stateDir() + "/sessions.json"), 0600u);
  EXPECT_EQ(filesHoldingSecret(), std::vector<std::string>{});

  auto type = [&](const std::string& line) {
    auto r = test::httpRequest(portNumber(), "POST", "/api/sessions/" + id + "/input",
                               boost::json::serialize(boost::json::object{{"data", line + "\r"}}),
                               auth());
    ASSERT_EQ(r.status, 200) << r.body;
  };
  auto logged = [&](const std::string& text) {
    return waitUntil([&] { return readText(log).find(text) != std::string::npos; }, 30s);
  };
  auto approval = [&] {
    return test::httpRequest(portNumber(), "GET", "/api/sessions/" + id + "/approval", {}, auth());
  };

  struct Restart {
    const char* name;
    int signal;
    bool olderRecord;  // the verifier taken out of the registry, as an older daemon wrote it
  } restarts[] = {
      {"killed", SIGKILL, false},
      {"stopped", SIGTERM, false},
      {"an older daemon's record", SIGKILL, true},
  };
  int n = 0;
  for (const auto& r : restarts) {
    SCOPED_TRACE(r.name);
    ++n;
    daemon->signal(r.signal);
    ASSERT_TRUE(daemon->wait(10s).has_value());
    if (r.olderRecord) {
      const std::string registry = readText(stateDir() + "/sessions.json");
      const std::string older =
          std::regex_replace(registry, std::regex(",\\s*\"hook_verifier\": \"[^\"]*\""), "");
      ASSERT_NE(older, registry);
      writeText(stateDir() + "/sessions.json", older);
    }
    daemon = &launch({"daemon"});
    ASSERT_TRUE(healthy()) << daemon->err();
    ASSERT_EQ(stateOf(id), "running");
    EXPECT_EQ(session(id)->at("pid").as_int64(), pid);

    // A secret one digit off is refused: the hook prints nothing, nothing is asked.
    const std::string forged = "echo forged " + std::to_string(n);
    type("ask-forged " + forged);
    ASSERT_TRUE(logged(forged + " -> exit 0: \n")) << readText(log);
    EXPECT_EQ(approval().status, 404);

    const std::string real = "echo real " + std::to_string(n);
    type("ask " + real);
    if (r.olderRecord) {
      ASSERT_TRUE(logged(real + " -> exit 0: \n")) << readText(log);
      ASSERT_TRUE(waitUntil([&] { return approval().status == 200; }, 30s));
      auto record = boost::json::parse(approval().body);
      EXPECT_EQ(record.at("source").as_string(), "screen");
      EXPECT_EQ(record.at("detail").as_string(), real);
      continue;
    }
    ASSERT_TRUE(waitUntil([&] { return approval().status == 200; }, 30s)) << readText(log);
    auto record = boost::json::parse(approval().body);
    EXPECT_EQ(record.at("source").as_string(), "hook");
    EXPECT_EQ(record.at("detail").as_string(), real);
    auto answered = test::httpRequest(portNumber(), "POST", "/api/sessions/" + id + "/approve",
                                      R"({"approve":true})", auth());
    EXPECT_EQ(answered.status, 200) << answered.body;
    ASSERT_TRUE(logged(real + R"( -> exit 0: {"hookSpecificOutput":{"hookEventName":)" +
                       R"("PermissionRequest","decision":{"behavior":"allow"}}})"))
        << readText(log);
    EXPECT_TRUE(waitUntil([&] { return approval().status == 404; }, 10s));
    EXPECT_EQ(filesHoldingSecret(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tl::clitest
