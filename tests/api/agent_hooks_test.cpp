// The agent hook channel with the real `tide-loom hook` command, run by a stand-in of an agent
// CLI that runs its hooks as Claude Code does: each command from the --settings file it was
// given, the event's JSON on standard input, and what the command prints taken as the hook's
// decision. The daemon learns the approval with its tool and command, answers it through the
// hook (nothing typed), lets the CLI fall back to its own menu when the hook gives up or no daemon
// answers, and refuses anyone without the session's secret.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "api/api_support.h"
#include "core/hook_protocol.h"
#include "support/build_paths.h"

namespace tl::test {
namespace {

// Reads lines from its terminal: "ask CMD" runs the PermissionRequest hook for a Bash command
// (waiting as long as it takes), "ask-briefly CMD" gives it a second, "stop" runs the Stop
// hook, "give-up" prints a request given up on after a 429 as Claude Code does. Logs every line and
// every hook's output; it has no menu, so a typed answer shows up as a line of its own.
constexpr const char* kFakeCli = R"PY(#!/usr/bin/env python3
import json, os, subprocess, sys
args = sys.argv[1:]
settings = json.load(open(args[args.index("--settings") + 1]))
log = open(args[-1], "a", buffering=1)
def hook(event, payload, timeout=None):
    command = settings["hooks"][event][0]["hooks"][0]["command"]
    child = subprocess.Popen(command, shell=True, text=True, start_new_session=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        out, _ = child.communicate(json.dumps(payload), timeout=timeout)
        return "exit %d: %s" % (child.returncode, out)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, 9)
        child.communicate()
        return "timed out"
env = "secret" if os.environ.get("TIDE_LOOM_HOOK_SECRET") else "no secret"
log.write("started with %s; token %s\n" % (env, "seen" if os.environ.get("TIDE_LOOM_TOKEN") else "not seen"))
hook("SessionStart", {"session_id": "conv-123", "source": "startup"})
print("fake cli ready", flush=True)
for line in sys.stdin:
    line = line.strip()
    log.write("line: %s\n" % line)
    if line.startswith("ask"):
        word, command = line.split(" ", 1)
        out = hook("PermissionRequest", {"tool_name": "Bash", "tool_input": {"command": command}},
                   1 if word == "ask-briefly" else None)
        log.write("%s -> %s\n" % (command, out))
    elif line == "stop":
        hook("Stop", {"stop_hook_active": False})
        log.write("stopped\n")
    elif line == "give-up":
        sys.stdout.buffer.write("\u2237 API Error: Request rejected (429) \u00b7 rate limit\r\n".encode())
        sys.stdout.flush()
)PY";

class AgentHooksTest : public ApiFixture {
 protected:
  void SetUp() override {
    const std::string cli = bin / "claude";
    {
      std::ofstream out(cli);
      out << kFakeCli;
    }
    ::chmod(cli.c_str(), 0700);
    setEnv("PATH", (bin.path() + ":" + std::getenv("PATH")).c_str());
    ApiFixture::SetUp();
  }

  std::string logged() { return readWholeFile(log); }
  bool waitLogged(const std::string& text) {
    bool ok = waitUntil([&] { return logged().find(text) != std::string::npos; });
    EXPECT_TRUE(ok) << "the CLI's log never showed " << text << "; log:\n" << logged();
    return ok;
  }
  void type(const std::string& id, const std::string& line) {
    ASSERT_EQ(
        authed("POST", "/api/sessions/" + id + "/input", jsonText({{"data", line + "\r"}})).status,
        200);
  }

  TempDir bin;
  std::string log = projects / "cli.log";
};

TEST_F(AgentHooksTest, ApprovalsAreAskedAndAnsweredThroughTheHook) {
  WsClient events;
  connectEvents(events);
  auto id = startSession({{"command", "claude"}, {"args", {log}}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitForText(id, "fake cli ready").find("ready") != std::string::npos);
  // The secret is in the agent's environment, the daemon's token is not.
  EXPECT_NE(logged().find("started with secret; token not seen"), std::string::npos) << logged();
  auto started = readUntil(events, [](const std::string& m) {
    return m.find("\"agent_session_started\"") != std::string::npos;
  });
  ASSERT_TRUE(started);
  EXPECT_NE(started->find(R"("conversation_id":"conv-123")"), std::string::npos) << *started;

  const std::string approval = "/api/sessions/" + id + "/approval";
  struct Case {
    std::string command;
    bool approve;
    std::string decision;
  } cases[] = {
      {"rm -rf build", true, R"({"behavior":"allow"})"},
      {"touch out.txt", false, R"({"behavior":"deny","message":"Denied in TideLoom"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    type(id, "ask " + c.command);
    ASSERT_TRUE(waitForState(id, "waiting_approval"));
    auto res = authed("GET", approval);
    ASSERT_EQ(res.status, 200);
    auto record = parseJson(res.body);
    EXPECT_EQ(keysOf(record),
              (std::vector<std::string>{"tool", "summary", "detail", "source", "since"}));
    EXPECT_EQ(str(record, "tool"), "Bash");
    EXPECT_EQ(str(record, "detail"), c.command);
    EXPECT_EQ(str(record, "summary"), "Bash: " + c.command);
    EXPECT_EQ(str(record, "source"), "hook");
    auto asked = readUntil(events, [](const std::string& m) {
      return m.find("\"approval_requested\"") != std::string::npos;
    });
    ASSERT_TRUE(asked);
    EXPECT_NE(asked->find("\"detail\":\"" + c.command + "\""), std::string::npos) << *asked;

    res = authed("POST", "/api/sessions/" + id + "/approve",
                 c.approve ? R"({"approve":true})" : R"({"approve":false})");
    EXPECT_EQ(res.status, 200);
    ASSERT_TRUE(waitLogged(c.command + " -> exit 0: " +
                           R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest",)" +
                           R"("decision":)" + c.decision + "}}"));
    ASSERT_TRUE(waitForState(id, "running"));
    EXPECT_EQ(authed("GET", approval).status, 404);
    auto resolved = readUntil(events, [](const std::string& m) {
      return m.find("\"approval_resolved\"") != std::string::npos;
    });
    ASSERT_TRUE(resolved);
  }

  // A hook the CLI gives up on: the approval is withdrawn, the CLI asks on its own (its hook
  // said nothing), and an answer now is refused.
  type(id, "ask-briefly sleep 5");
  ASSERT_TRUE(waitForState(id, "waiting_approval"));
  ASSERT_TRUE(waitLogged("sleep 5 -> timed out"));
  ASSERT_TRUE(waitForState(id, "running"));
  EXPECT_EQ(authed("POST", "/api/sessions/" + id + "/approve", R"({"approve":true})").status, 409);

  type(id, "stop");
  auto finished = readUntil(events, [](const std::string& m) {
    return m.find("\"turn_finished\"") != std::string::npos;
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished,
            R"({"data":{"session_id":")" + id + R"(","source":"hook"},"type":"turn_finished"})");
  // Nothing was typed into the CLI by any answer: its lines are only the ones typed here.
  std::string lines;
  std::istringstream in(logged());
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("line: ", 0) == 0) lines += l.substr(6) + "|";
  }
  EXPECT_EQ(lines, "ask rm -rf build|ask touch out.txt|ask-briefly sleep 5|stop|");
}

// A rate limit stays on the agent's screen after it has worked again; what its hooks tell shows
// that it has (a tool asked for, a turn that ended well), and the session is no longer in error.
// A request given up on after that, below the first, is an error again.
TEST_F(AgentHooksTest, ARateLimitOnScreenIsPastOnceTheHooksShowTheAgentWorks) {
  auto id = startSession({{"command", "claude"}, {"args", {log}}});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(waitForText(id, "fake cli ready").find("ready") != std::string::npos);
  type(id, "give-up");
  ASSERT_TRUE(waitForState(id, "error"));
  type(id, "stop");
  ASSERT_TRUE(waitLogged("stopped"));
  ASSERT_TRUE(waitForState(id, "running"));
  type(id, "give-up");
  ASSERT_TRUE(waitForState(id, "error"));
  type(id, "ask ls");
  ASSERT_TRUE(waitForState(id, "waiting_approval"));
  EXPECT_EQ(authed("POST", "/api/sessions/" + id + "/approve", R"({"approve":true})").status, 200);
  ASSERT_TRUE(waitLogged("ls -> exit 0"));
  ASSERT_TRUE(waitForState(id, "running"));
  // Both messages are still on screen.
  auto info = parseJson(authed("GET", "/api/sessions/" + id).body);
  EXPECT_NE(str(info, "last_output_snippet").find("API Error"), std::string::npos);
}

// The hook command sends one line and prints only what the daemon answers: with no daemon, a
// daemon gone mid-request, or a refused secret, it prints nothing and exits 0, and the CLI
// asks on its own screen.
TEST_F(AgentHooksTest, WithoutAnAnswerTheHookPrintsNothing) {
  const std::string socketPath = home.path() + "/.tide-loom/" + std::string(hooks::kSocketName);
  struct stat st {};
  ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir scratch;
  const std::string gone = scratch / "gone.sock";
  // A listener that takes the request and goes away, as a daemon that restarts.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, gone.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread restarting([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[256];
    (void)::read(c, buf, sizeof buf);
    ::close(c);
  });
  struct Case {
    const char* name;
    std::string socket;
  } cases[] = {
      {"no daemon", (scratch / "none.sock")},
      {"a daemon gone mid-request", gone},
      {"a secret the daemon does not know", socketPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = scratch / "out.txt";
    const std::string env = std::string(hooks::kSocketEnv) + "='" + c.socket + "' " +
                            std::string(hooks::kSecretEnv) + "=0123456789abcdef ";
    const std::string command = "printf '{\"tool_name\":\"Bash\"}' | env " + env +
                                std::string(kTideLoomBinary) + " hook permission-request > " + out +
                                "; echo $? >> " + out;
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readWholeFile(out), "0\n");
  }
  restarting.join();
  ::close(listener);
}

}  // namespace
}  // namespace tl::test
