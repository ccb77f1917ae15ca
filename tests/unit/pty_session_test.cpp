// PTYSession on real programs: notifications, recent output and its JSON record, the agent's
// environment, the initial prompt, subscribers, input, window size, termination and reaping.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>

#include "core/json_writer.h"
#include "pty/model_backlog.h"
#include "pty/model_thread.h"
#include "pty/spawn.h"
#include "pty_fixture.h"
#include "support/temp_dir.h"

namespace tl::pty::testing {
namespace {

using PtySessionTest = PtyFixture;

TEST_F(PtySessionTest, NotifiesEachChangeAndDoneKeepsDetail) {
  const std::string url = "https://login.example/cb?x=1";
  // Without echo, the answer leaves the cursor on the prompt's line until the next output.
  auto s = startShell("stty -echo; printf 'visit " + url +
                      " now\\n'; read a;"
                      "printf 'Do You Want To continue? [y/n] '; read a;"
                      "printf 'error: 429 Too Many Requests\\n'; read a; printf 'bye\\n'");
  ASSERT_TRUE(s);
  const std::string id = s->ID();
  std::vector<Notice> want = {
      {id, "running", "", url},
      {id, "waiting_approval", "Action confirmation required", url},
      {id, "error", "RATE_LIMIT_EXCEEDED", url},
      {id, "done", "Process terminated", ""},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(waitNotices(id, i + 1)) << "notice " << i;
    EXPECT_EQ(notices(id)[i], want[i]);
    if (i + 1 < want.size()) s->Write("\n");
  }
  finishAllWork();  // nothing else may follow
  EXPECT_EQ(notices(id), want);

  SessionInfo info = s->GetInfo();
  EXPECT_EQ(info.state, AgentState::Done);
  EXPECT_EQ(info.stateDetail, "RATE_LIMIT_EXCEEDED");
  EXPECT_EQ(info.authUrl, url);
}

TEST_F(PtySessionTest, OrdinaryOutputNotifiesOnlyDone) {
  auto s = startShell("i=0; while [ $i -lt 50 ]; do echo line $i; i=$((i+1)); done");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitDone(s->ID()));
  finishAllWork();
  // Running is the starting state, so it brings no notice of its own; comparing the whole list
  // also rules out any extra one.
  EXPECT_EQ(notices(s->ID()), (std::vector<Notice>{{s->ID(), "done", "Process terminated", ""}}));
  EXPECT_EQ(s->GetInfo().stateDetail, "");
}

// The state is what the screen shows now: a prompt counts while it is on screen, however much
// output came before it, and stops counting once the screen has moved past it.
TEST_F(PtySessionTest, StateFollowsTheScreenNotTheHistory) {
  auto s = startShell(
      "stty -echo; head -c 3000000 /dev/zero | tr '\\0' x; printf '\\nProceed? [y/N] '; read a;"
      "i=0; while [ $i -lt 40 ]; do echo step $i; i=$((i+1)); done; read a");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitUntil([&] { return s->GetInfo().state == AgentState::WaitingApproval; }));
  EXPECT_EQ(s->ApproveBytes(), "y\r");
  s->Write("y\r");
  ASSERT_TRUE(waitSnippet(*s, "step 39"));
  ASSERT_TRUE(waitUntil([&] { return s->GetInfo().state == AgentState::Running; }));
  EXPECT_EQ(s->GetInfo().stateDetail, "");
}

TEST_F(PtySessionTest, InfoRecordAndSnippet) {
  std::string text;
  // The characters run from '!' to 'z' and the pattern repeats only every 90, as 7 and 90 share no
  // factor, so a tail cut a few characters off would not match. Quotes, backslashes and angle
  // brackets occur too, which puts the JSON escaping to work.
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('!' + (i * 7) % 90);
  // The argument after the script becomes $0 and the text $1, so the shell never parses the text
  // as code.
  auto s = start("sh", {"-c", "printf '%s' \"$1\"; read x", "sh", text});
  ASSERT_TRUE(s);
  // Of 1000 characters the snippet must hold exactly the last 300, from index 700 on.
  ASSERT_TRUE(waitUntil([&] { return snippet(*s) == text.substr(700); }))
      << "snippet: " << snippet(*s);

  SessionInfo info = s->GetInfo();
  json::Writer w;
  info.writeJson(w);
  boost::json::object o = boost::json::parse(w.str()).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // The parsed object keeps the order of the text, so this checks order as well as presence. The
  // detail, URL and task ID are empty here and must be left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "command", "args", "cwd", "role", "state",
                                            "created_at", "pid", "cpu_percent", "memory_mb",
                                            "last_output_snippet"}));
  EXPECT_EQ(o["args"], boost::json::value_from(std::vector<std::string>{
                           "-c", "printf '%s' \"$1\"; read x", "sh", text}));
  EXPECT_EQ(o["state"], "running");
  EXPECT_EQ(o["pid"].as_int64(), info.pid);
  EXPECT_GT(info.pid, 0);
  EXPECT_EQ(o["last_output_snippet"].as_string(), text.substr(700));
  // Checked on the raw text, because a parsed number would no longer show whether it was written
  // as 0 or 0.0.
  EXPECT_NE(w.str().find("\"cpu_percent\":0,\"memory_mb\":0,"), std::string::npos) << w.str();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(w.str(), m, std::regex("\"created_at\":([0-9]+),")));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The creation time is in whole seconds since the epoch; five seconds of slack cover rounding
  // and a slow start.
  EXPECT_LE(std::abs(std::stoll(m[1]) - now), 5);
}

TEST(PtySessionInfoJson, FieldsOrderNullArgsAndOmittedEmpties) {
  struct Row {
    SessionInfo info;
    std::string want;
  };
  SessionInfo bare;
  bare.id = "0a1b2c3d";
  bare.name = "Agent";
  bare.command = "bash";
  bare.state = AgentState::Running;
  bare.createdAt = 1700000000;
  bare.pid = 42;
  bare.lastOutputSnippet = "$ ";
  SessionInfo full = bare;
  full.args = {"-l", "<x>"};
  full.hasArgs = true;
  full.cwd = "/tmp/p";
  full.role = "backend";
  full.state = AgentState::Error;
  full.stateDetail = "RATE_LIMIT_EXCEEDED";
  full.authUrl = "https://a.example/?a=1&b=2";
  full.taskId = "t1";
  // Differs from `bare` only in hasArgs: an empty list that was given is written as [], one that
  // was not given as null.
  SessionInfo emptyList = bare;
  emptyList.hasArgs = true;
  const Row rows[] = {
      {bare,
       R"({"id":"0a1b2c3d","name":"Agent","command":"bash","args":null,"cwd":"","role":"","state":"running","created_at":1700000000,"pid":42,"cpu_percent":0,"memory_mb":0,"last_output_snippet":"$ "})"},
      {emptyList,
       R"({"id":"0a1b2c3d","name":"Agent","command":"bash","args":[],"cwd":"","role":"","state":"running","created_at":1700000000,"pid":42,"cpu_percent":0,"memory_mb":0,"last_output_snippet":"$ "})"},
      {full,
       R"({"id":"0a1b2c3d","name":"Agent","command":"bash","args":["-l","\u003cx\u003e"],"cwd":"/tmp/p","role":"backend","state":"error","state_detail":"RATE_LIMIT_EXCEEDED","auth_url":"https://a.example/?a=1\u0026b=2","created_at":1700000000,"pid":42,"cpu_percent":0,"memory_mb":0,"last_output_snippet":"$ ","task_id":"t1"})"},
  };
  for (const Row& r : rows) {
    json::Writer w;
    r.info.writeJson(w);
    EXPECT_EQ(w.str(), r.want);
  }
}

TEST_F(PtySessionTest, EnvironmentIsAllowListed) {
  auto home =
      std::filesystem::temp_directory_path() / ("tl-pty-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  // These must be set before the session starts, because the agent's environment is drawn from
  // this process. Each is restored when the test ends, in reverse order.
  ScopedEnv secret("TL_PTY_TEST_SECRET", "s3cr3t");
  ScopedEnv apiKey("ANTHROPIC_API_KEY", "sk-test");
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:3128");
  ScopedEnv extra("TIDE_LOOM_AGENT_ENV", "TL_PTY_EXTRA, RELAY_TOKEN");
  ScopedEnv extraValue("TL_PTY_EXTRA", "mine");
  ScopedEnv token("TIDE_LOOM_AUTH_TOKEN", "daemon-secret");
  ScopedEnv relay("RELAY_TOKEN", "relay-secret");
  ScopedEnv term("TERM", "dumb");
  ScopedEnv colorterm("COLORTERM", "24bit");
  ScopedEnv homeVar("HOME", home.string());

  // The `read` holds the program until the test has subscribed; a subscriber gets no earlier
  // output, so without it the listing could be missed. `exec` then replaces the shell with env.
  auto s = start("sh", {"-c", "read x; exec env"});
  ASSERT_TRUE(s);
  auto q = s->Subscribe();
  s->Write("\n");
  ASSERT_TRUE(waitDone(s->ID()));
  // drain() takes only what is queued at this moment, so it must come after the done notice.
  std::string out = join(drain(*q));
  s->Unsubscribe(q);

  std::map<std::string, std::string> env;
  std::size_t at = 0;
  while (at < out.size()) {
    // The terminal turns each line feed into "\r\n". A last line without one is taken to the end
    // of the text, and lines without '=', such as the echo of the typed newline, are skipped.
    std::size_t end = out.find("\r\n", at);
    std::string line = out.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? out.size() : end + 2;
    if (auto eq = line.find('='); eq != std::string::npos)
      env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  EXPECT_EQ(env["TERM"], "xterm-256color");
  EXPECT_EQ(env["COLORTERM"], "truecolor");
  EXPECT_EQ(env["HOME"], home.string());
  EXPECT_EQ(env["PATH"], std::getenv("PATH"));
  // Absent names are tested with count() because operator[] would insert an empty entry, and the
  // loop over the map below would then report it as having reached the agent.
  EXPECT_EQ(env.count("TL_PTY_TEST_SECRET"), 0u);
  // What agent CLIs need, and what the user named, reaches them; the daemon's secrets never do,
  // named or not.
  EXPECT_EQ(env["ANTHROPIC_API_KEY"], "sk-test");
  EXPECT_EQ(env["https_proxy"], "http://127.0.0.1:3128");
  EXPECT_EQ(env["TL_PTY_EXTRA"], "mine");
  EXPECT_EQ(env.count("TIDE_LOOM_AUTH_TOKEN"), 0u);
  EXPECT_EQ(env.count("TIDE_LOOM_AGENT_ENV"), 0u);
  EXPECT_EQ(env.count("RELAY_TOKEN"), 0u);
  for (const auto& [name, value] : env) {
    const bool listed =
        std::find(allowedEnvKeys.begin(), allowedEnvKeys.end(), name) != allowedEnvKeys.end() ||
        std::find(agentToolEnvKeys.begin(), agentToolEnvKeys.end(), name) !=
            agentToolEnvKeys.end() ||
        name.starts_with("ANTHROPIC_") || name.starts_with("CLAUDE_") || name == "TL_PTY_EXTRA";
    EXPECT_TRUE(listed) << name << " reached the agent";
  }
  std::filesystem::remove_all(home);
}

TEST(PtyEnvironment, LastOccurrenceWinsAndForcedTerminalValues) {
  const char* envp[] = {"TERM=vt100",       "SECRET=x",     "NOEQUALS",    "LANG=C", "HOME=/h1",
                        "LANG=en_US.UTF-8", "COLORTERM=no", "PWD=/daemon", nullptr};
  EXPECT_EQ(agentEnvironment(envp),
            (std::vector<std::string>{"LANG=en_US.UTF-8", "PWD=/daemon", "TERM=xterm-256color",
                                      "COLORTERM=truecolor", "HOME=/h1"}));
  const char* noHome[] = {"HOME=", "USER=u", nullptr};
  EXPECT_EQ(agentEnvironment(noHome),
            (std::vector<std::string>{"HOME=", "USER=u", "TERM=xterm-256color",
                                      "COLORTERM=truecolor", "LANG=C.UTF-8"}));
}

// Without any locale the programs would run in C, where bash echoes Hangul as octal escapes.
TEST(PtyEnvironment, AUtf8LocaleOnlyWhereTheUserSetNone) {
  struct Case {
    std::vector<const char*> envp;
    bool addsUtf8;
  };
  const std::vector<Case> cases = {
      {{"USER=u"}, true},
      {{"LANG="}, true},
      {{"LANG=ko_KR.UTF-8"}, false},
      {{"LC_ALL=C"}, false},
      {{"LC_CTYPE=en_US.UTF-8"}, false},
  };
  for (auto c : cases) {
    c.envp.push_back(nullptr);
    const auto env = agentEnvironment(c.envp.data());
    const bool added = std::find(env.begin(), env.end(), "LANG=C.UTF-8") != env.end();
    EXPECT_EQ(added, c.addsUtf8) << c.envp[0];
  }
}

TEST_F(PtySessionTest, InitialPromptTypedAfterTheConfiguredDelay) {
  // Taken before the start, so the measured time includes the launch and can only be longer than
  // the delay. That is why just a lower bound is checked.
  auto started = std::chrono::steady_clock::now();
  // bash is named because a fractional `read -t` is not in every sh. The second read waits 0.3 s
  // and would print "extra" if another line followed the prompt.
  auto s = start("bash",
                 {"-c",
                  "stty -echo; IFS= read -r l; printf '[%s]' \"$l\";"
                  "if IFS= read -r -t 0.3 m; then printf extra; fi; printf end"},
                 "hello agent");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitSnippet(*s, "[hello agent]"));
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, timings().initialPromptDelay);
  ASSERT_TRUE(waitDone(s->ID()));
  EXPECT_EQ(snippet(*s), "[hello agent]end");  // one line feed, nothing after it
}

// A full-screen agent may take longer than a shell's limit to draw its input box, and loses
// what was typed before. Its prompt waits for the sign of its profile that its input is there
// (Claude Code's "? for shortcuts"), not for the first quiet moment after its first output.
TEST_F(PtySessionTest, InitialPromptWaitsForAnAgentToDrawItsInputBox) {
  test::TempDir bin;
  const std::string agent = bin / "claude";
  {
    std::ofstream script(agent);
    script << "#!/bin/bash\nstty -echo\nprintf 'starting\\n'\nsleep 0.6\n"
              "while IFS= read -r -t 0.05 typedTooEarly; do :; done\n"
              "printf '? for shortcuts\\ninput> '\nIFS= read -r line\nprintf '[%s]' \"$line\"\n";
  }
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  ASSERT_LT(timings().initialPromptDelay, 600ms);  // a shell's limit would type too early
  auto s = start(agent, {}, "hello agent");
  ASSERT_TRUE(s);
  EXPECT_TRUE(waitSnippet(*s, "input> [hello agent]"));
  EXPECT_TRUE(waitDone(s->ID()));
}

// An agent that reads an Enter that comes with its text as a new line in it (Gemini CLI: one
// within 30 ms of a key) gets the Enter of its initial prompt only after it has drawn the text,
// however late it reads: this one reads more than a second after the text was typed, as a CLI
// on a loaded machine may, and the Enter still comes in a read of its own.
TEST_F(PtySessionTest, InitialPromptsEnterWaitsForTheAgentToDrawTheText) {
  test::TempDir bin;
  const std::string agent = bin / "agy";
  {
    std::ofstream script(agent);
    script << "#!/usr/bin/env python3\n"
              "import os, time, tty\n"
              "tty.setraw(0)\n"
              "os.write(1, b'input> ')\n"
              "time.sleep(1.5)\n"
              "text = os.read(0, 4096)\n"
              "os.write(1, text)\n"
              "after = os.read(0, 4096)\n"
              "shown = lambda b: b.replace(b'\\r', b'<CR>')\n"
              "os.write(1, b'[' + shown(text) + b'|' + shown(after) + b']')\n"
              "os.read(0, 1)\n";
  }
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  auto s = start(agent, {}, "hello agent");
  ASSERT_TRUE(s);
  EXPECT_TRUE(waitSnippet(*s, "[hello agent|<CR>]"));
}

// A program's questions to its terminal are answered at once, with no viewer open; while one is,
// what its terminal answers itself (attributes, the cursor's position) is left to it, so each
// question gets one answer.
TEST_F(PtySessionTest, TerminalQueriesAreAnsweredOnce) {
  auto s = start("python3", {"-c", R"(import os, select, tty
tty.setraw(0)
def ask():
    os.write(1, b"\x1b[c\x1b]11;?\x07\x1b[6n\x1b[?u")
    got = b""
    while not got.endswith(b"u") and select.select([0], [], [], 10)[0]:
        got += os.read(0, 100)
    os.write(1, b"GOT " + got.hex().encode() + b"\r\n")
ask()
os.read(0, 1)
ask()
os.read(0, 1)
)"});
  ASSERT_TRUE(s);
  auto hex = [](std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  };
  // Nothing has said what a viewer draws with: the Cockpit's own default background.
  const std::string background =
      "\x1b]11;" + xtermColorSpec(TerminalColors::cockpitDefault().background) + "\x07";
  ASSERT_TRUE(waitSnippet(*s, "GOT " + hex("\x1b[?1;2c" + background + "\x1b[1;1R\x1b[?0u")));
  auto viewer = s->Subscribe();
  s->Write("x");
  ASSERT_TRUE(waitSnippet(*s, "GOT " + hex(background + "\x1b[?0u")));
  s->Unsubscribe(viewer);
  s->Write("x");
  EXPECT_TRUE(waitDone(s->ID()));
}

TEST_F(PtySessionTest, WriteAndResizeBeforeStart) {
  SessionConfig config;
  config.id = "00000000";
  config.spec.command = "sh";
  // Built directly and never started, so there is no terminal and no process. Both calls must
  // report that as an error, and the pid stays 0.
  auto s = std::make_shared<PTYSession>(io_.get_executor(), config);
  EXPECT_EQ(s->Write("x"), (std::pair<long, std::optional<std::string>>{0, "pty not open"}));
  EXPECT_EQ(s->Resize(80, 24), std::optional<std::string>("pty not open"));
  EXPECT_EQ(s->GetInfo().pid, 0);
}

TEST_F(PtySessionTest, ResizeReachesProgram) {
  auto s = startShell("stty -echo; stty size; read x; stty size; read x");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitSnippet(*s, "30 100"));
  // Resize takes columns first, while `stty size` prints rows first: 120 by 40 shows up as "40
  // 120". The starting size is 100 columns by 30 rows.
  EXPECT_EQ(s->Resize(120, 40), std::nullopt);
  EXPECT_EQ(s->Write("\n"), (std::pair<long, std::optional<std::string>>{1, std::nullopt}));
  EXPECT_TRUE(waitSnippet(*s, "30 100\n40 120"));
}

TEST_F(PtySessionTest, LargePasteIsNotCutShort) {
  // More than the terminal's input buffer holds at once: the write waits for the reader.
  auto s = startShell(
      "stty -echo raw; printf ready; n=$(head -c 200000 | wc -c); printf 'got %s' $n; read x");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitSnippet(*s, "ready"));  // echo and line editing are off
  std::string paste(200000, 'p');
  // The count covers the whole paste even though the program may not have read it all yet; its own
  // count, awaited next, proves that everything arrived.
  EXPECT_EQ(s->Write(paste), (std::pair<long, std::optional<std::string>>{200000, std::nullopt}));
  EXPECT_TRUE(waitSnippet(*s, "got 200000"));
}

TEST_F(PtySessionTest, SmallWritesNeverOvertakeQueuedInput) {
  // Small writes go straight to the terminal only while nothing waits: mixed with large ones that
  // fill it, the program still reads every byte in the order written.
  test::TempDir dir;
  // Six blocks of 60000 equal letters, each followed by a single digit, make 360006 bytes. A digit
  // that overtook its block would land among the letters and break the comparison.
  std::vector<std::string> parts;
  for (int i = 0; i < 6; ++i) {
    parts.push_back(std::string(60000, static_cast<char>('a' + i)));
    parts.push_back(std::to_string(i));
  }
  std::string expected;
  for (const auto& p : parts) expected += p;
  // In raw mode no typed character ends the input, so `head` is given the exact byte count and
  // stops by itself.
  auto s = startShell("stty -echo raw; printf ready; head -c " + std::to_string(expected.size()) +
                      " > '" + dir.path() + "/got'; printf done; read x");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitSnippet(*s, "ready"));
  for (const auto& p : parts) {
    EXPECT_EQ(s->Write(p), (WriteResult{static_cast<long>(p.size()), std::nullopt}));
  }
  // "done" is printed only after `head` has exited, so the file is complete when it is read below.
  ASSERT_TRUE(waitSnippet(*s, "readydone"));
  std::ifstream in(dir.path() + "/got", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), expected.size());
  // Compared as a plain boolean so that a failure does not print two strings of 360006 bytes.
  EXPECT_TRUE(got == expected) << "input arrived out of order";
}

TEST_F(PtySessionTest, TerminateTwiceActsOnce) {
  auto s = start("sleep", {"30"});
  ASSERT_TRUE(s);
  int pid = s->GetInfo().pid;
  s->Terminate();
  s->Terminate();
  ASSERT_TRUE(waitDone(s->ID()));
  finishAllWork();
  // Neither the second call nor the end of the registry may add another done notice.
  EXPECT_EQ(notices(s->ID()), (std::vector<Notice>{{s->ID(), "done", "Process terminated", ""}}));
  EXPECT_TRUE(waitUntil([&] { return processGone(pid); }, 5s));
  // An ended session answers with other texts than one that never started, which says "pty not
  // open".
  EXPECT_EQ(s->Write("x"), (std::pair<long, std::optional<std::string>>{
                               0, "write /dev/ptmx: file already closed"}));
  EXPECT_EQ(s->Resize(80, 24), std::optional<std::string>("bad file descriptor"));
}

// A viewer that stops taking holds the program up for a moment only: then it falls behind,
// its backlog dropped whole, while the others get every byte. Resynchronised, it gets the
// screen and then the live stream from exactly there.
TEST_F(PtySessionTest, StalledViewerFallsBehindOthersGetEverything) {
  auto s = startShell(
      "stty -echo; printf 'ready\\n'; read x; yes 0123456789abcdef | head -n 200000;"
      "printf 'tail\\n'; read x; printf 'again\\n'; read x");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitSnippet(*s, "ready"));
  auto slow = s->Subscribe();
  auto fast = s->Subscribe();
  // Each line is 16 characters plus "\r\n", so 200000 of them and the tail make 3600006 bytes. The
  // assertion below keeps this above twice the hard limit of a queue, so the viewer that never
  // takes cannot hold it.
  std::string expected;
  for (int i = 0; i < 200000; ++i) expected += "0123456789abcdef\r\n";
  expected += "tail\r\n";
  ASSERT_GT(expected.size(), 2 * kViewerQueueHardBytes);
  s->Write("\n");
  std::string received;
  ASSERT_TRUE(waitUntil([&] {
    // Taking on every poll is what keeps this viewer from falling behind; what was taken is added
    // up, as drain() empties the queue.
    received += join(drain(*fast));
    return received.size() >= expected.size();
  })) << received.size()
      << " of " << expected.size() << " bytes";
  EXPECT_TRUE(received == expected) << "the fast viewer lost or reordered bytes";

  EXPECT_TRUE(slow->behind());
  EXPECT_EQ(slow->bytes(), 0u);
  EXPECT_FALSE(slow->take());
  // The screen model takes megabytes at its own pace; under ThreadSanitizer on a loaded machine
  // that is many seconds.
  ASSERT_TRUE(waitSnippet(*s, "tail", 60s));
  // The snapshot comes from the screen model, which can lag behind what viewers have received.
  // Without the wait for "tail" it could show an older screen.
  const std::string screen = s->Resync(slow);
  EXPECT_FALSE(slow->behind());
  // The model must have the session's own size, 100 columns by 30 rows, or the lines of the
  // snapshot would fall elsewhere.
  ScreenModel viewer(100, 30);
  viewer.feed(screen);
  const ScreenText shown = viewer.text();
  // "tail" ended with a line break, so it stands one row above the cursor; the check keeps that
  // index from going below zero.
  ASSERT_GT(shown.cursorRow, 0);
  EXPECT_EQ(shown.rows[shown.cursorRow - 1], "tail");

  s->Write("\n");
  std::string after;
  ASSERT_TRUE(waitUntil([&] {
    after += join(drain(*slow));
    return after.find("again") != std::string::npos;
  }));
  // Exact equality shows that the live stream joins the snapshot without a gap or a repeat.
  EXPECT_EQ(after, "again\r\n");
  s->Unsubscribe(slow);
  s->Unsubscribe(fast);
}

// A flood the model could not follow (its thread held on purpose) is cut to what it can still
// hold, and the snapshot then shows one line in place of the lines it had to leave out, between
// the last line before them and the first after.
TEST_F(PtySessionTest, SnapshotAfterASkippedFloodMarksTheMissingLines) {
  // Each line is one short row padded with 12 KB of colour resets: the tail the backlog holds is
  // then shorter than the scrollback, so the hole would show.
  constexpr int kLines = 2000;
  test::TempDir dir;
  {
    std::ofstream flood(dir / "flood");
    std::string pad;
    for (int i = 0; i < 4000; ++i) pad += "\x1b[m";
    for (int i = 0; i < kLines; ++i) flood << "line " << i << pad << "\n";
  }
  ASSERT_GT(std::filesystem::file_size(dir / "flood"), kModelBacklogLimit + (1u << 20));
  auto s = startShell("stty -echo; printf 'ready\\n'; read x; cat '" + (dir / "flood") +
                      "'; sleep 0.3; touch '" + (dir / "flooded") + "'; read x");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitSnippet(*s, "ready"));
  std::promise<void> holding, release;
  auto released = release.get_future().share();
  boost::asio::post(modelThreadExecutor(), [&holding, released] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  s->Write("\n");
  const bool flooded = waitUntil([&] { return std::filesystem::exists(dir / "flooded"); }, 60s);
  Replay replay = s->SubscribeWithSnapshot();
  release.set_value();
  ASSERT_TRUE(flooded);

  ScreenModel viewer(100, 30);
  viewer.feed(replay.snapshot);
  std::vector<std::string> lines;
  for (const auto& line : viewer.scrollbackLines()) lines.push_back(line.text);
  for (const auto& row : viewer.text().rows) lines.push_back(row);
  const std::regex mark("\xe2\x80\xa6 ([0-9]+) lines not kept \xe2\x80\xa6");
  std::smatch m;
  auto at = std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return std::regex_match(l, m, mark); });
  ASSERT_NE(at, lines.end()) << "no marked line";
  const int missing = std::stoi(m[1]);
  ASSERT_GT(missing, 0);
  ASSERT_LT(missing, kLines);
  EXPECT_EQ(*(at - 1), "ready");
  // After the mark every line follows the one before, from the first one kept to the last.
  int next = missing;
  for (auto it = at + 1; it != lines.end() && !it->empty(); ++it, ++next) {
    ASSERT_EQ(*it, "line " + std::to_string(next));
  }
  EXPECT_EQ(next, kLines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return std::regex_match(l, mark); }),
            1);
  s->Unsubscribe(replay.queue);
}

TEST_F(PtySessionTest, NewSubscriberGetsNoReplay) {
  auto s = startShell("stty -echo; printf 'early\\n'; read x; printf 'late\\n'; read x");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitSnippet(*s, "early"));
  auto q = s->Subscribe();
  s->Write("\n");
  std::string got;
  ASSERT_TRUE(waitUntil([&] {
    got += join(drain(*q));
    return got.find("late") != std::string::npos;
  }));
  // "early" was printed before the subscription, so it must not appear. Echo is off, so the typed
  // newline does not either.
  EXPECT_EQ(got, "late\r\n");
  s->Unsubscribe(q);
}

// The offer callback runs on the session's strand with what was read already queued, so a
// subscriber served there takes every chunk from inside its callback, in order.
TEST_F(PtySessionTest, OfferCallbackTakesEachChunkOnTheStrand) {
  // Bursts of full reads, far more than the queue holds, and then a short line.
  auto s = startShell(
      "stty -echo; printf ready; read x; yes abcdefg | head -n 40000; echo end; "
      "read x");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitSnippet(*s, "ready"));
  std::mutex mu;
  std::string taken;
  int calls = 0, offStrand = 0, empty = 0;
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  std::shared_ptr<OutputQueue> q;
  auto onOffer = [&] {
    std::lock_guard lock(mu);
    ++calls;
    // Executor() hands out a type-erased executor; target() gives access to the strand inside,
    // which can tell whether the calling thread is running on it.
    if (!s->Executor().target<Strand>()->running_in_this_thread()) ++offStrand;
    int got = 0;
    // The loop ends at the first empty chunk, so one call takes everything queued and `got` counts
    // the chunks. Zero would mean the callback ran with nothing to take.
    for (OutputChunk c; (c = q->take()); ++got) taken += *c;
    if (got == 0) ++empty;
    return true;
  };
  {
    // The callback reads `q` and may run on an I/O thread before Subscribe returns here. Holding
    // the mutex makes it wait until `q` has been assigned.
    std::lock_guard lock(mu);
    q = s->Subscribe(onOffer);
  }
  s->Write("\n");
  std::string expected;
  // Each line is 7 characters plus "\r\n", so 40000 lines and "end" come to 360005 bytes.
  for (int i = 0; i < 40000; ++i) expected += "abcdefg\r\n";
  expected += "end\r\n";
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return taken.size() >= expected.size();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(taken, expected);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(offStrand, 0);
  EXPECT_EQ(empty, 0) << "a callback found nothing queued";
  s->Unsubscribe(q);
}

TEST_F(PtySessionTest, UnsubscribeWakesWaitingReceiver) {
  auto s = startShell("read x");
  ASSERT_TRUE(s);
  auto q = s->Subscribe();
  // Shared with the handler, so the promise outlives this test body if an assertion ends it early.
  auto woke = std::make_shared<std::promise<boost::system::error_code>>();
  // The program prints nothing: nothing but the close can end the wait.
  q->async_wait([woke](boost::system::error_code ec) { woke->set_value(ec); });
  s->Unsubscribe(q);
  auto f = woke->get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // A set error code shows that the wait was ended by the close and not by arriving data.
  EXPECT_TRUE(f.get());
}

TEST_F(PtySessionTest, ExitedProgramIsReaped) {
  auto s = startShell("exit 3");
  ASSERT_TRUE(s);
  int pid = s->GetInfo().pid;
  ASSERT_TRUE(waitDone(s->ID()));
  // A zombie does not count as gone, so this passes only once the exit status has been collected,
  // not merely when the program has ended.
  EXPECT_TRUE(waitUntil([&] { return processGone(pid); }, 5s)) << "pid " << pid;
  EXPECT_EQ(s->GetInfo().pid, pid);  // the record keeps the program's pid
}

TEST_F(PtySessionTest, ProgramReapedWhileGrandchildHoldsTerminal) {
  // An ignored hangup signal is inherited, so the background `sleep` survives the shell's exit and
  // keeps the terminal open.
  auto s = startShell("trap '' HUP; sleep 20 & echo \"bg=$!\"; exit 0");
  ASSERT_TRUE(s);
  int pid = s->GetInfo().pid;
  ASSERT_TRUE(waitSnippet(*s, "bg="));
  std::smatch m;
  std::string snip = snippet(*s);
  ASSERT_TRUE(std::regex_search(snip, m, std::regex("bg=([0-9]+)")));
  int grandchild = std::stoi(m[1]);

  // The shell must be reaped although its terminal has not closed, so reaping cannot depend on the
  // end of output.
  EXPECT_TRUE(waitUntil([&] { return processGone(pid); }, 5s)) << "pid " << pid;
  EXPECT_EQ(s->GetInfo().state, AgentState::Running);  // the terminal is still open
  ::kill(grandchild, SIGKILL);
  // With the grandchild killed, nothing holds the terminal any more; its output ends and the done
  // notice can follow.
  EXPECT_TRUE(waitDone(s->ID()));
}

}  // namespace
}  // namespace tl::pty::testing
