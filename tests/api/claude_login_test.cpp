// The Claude CLI login through the real daemon: the status read from credentials fixtures in the
// temporary HOME, the login run in a session (a stand-in `claude` prints a sign-in address and
// reads a code), where the CLI is looked for, and the code typed into the session.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "api_support.h"
#include "pty/manager.h"

namespace tl::test {
namespace {

constexpr const char* kSignInUrl =
    "https://claude.ai/oauth/authorize?code=true&client_id=stand-in&state=a1b2";

class ClaudeLoginApi : public ApiFixture {
 protected:
  // A stand-in CLI at `path`: it shows its arguments and a sign-in address, then waits for the
  // pasted code and keeps exactly what it read in `codeFile`. A current CLI signs in with
  // "auth login" and lists it in `auth --help`; an older one has no "auth".
  void writeStandIn(const std::string& path, const std::string& codeFile, bool hasAuth = false) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path)
        << "#!/bin/sh\n"
        << (hasAuth ? "if [ \"$1 $2\" = 'auth --help' ]; then\n"
                      "  echo asked >> '" +
                          codeFile +
                          ".asked'\n"
                          "  echo 'Commands:'; echo '  login [options]  Sign in'; exit 0\n"
                          "fi\n"
                    : "if [ \"$1\" = auth ]; then echo \"unknown command 'auth'\"; exit 1; fi\n")
        << "echo \"ARGS:$*\"\n"
           "echo 'Use the url below to sign in:'\n"
           "echo '"
        << kSignInUrl
        << "'\n"
           "printf 'Paste code here if prompted > '\n"
           "IFS= read -r code\n"
           "printf '%s' \"$code\" > '"
        << codeFile
        << "'\n"
           "echo \"CODE:[$code]\"\n"
           "sleep 5\n";
    ::chmod(path.c_str(), 0755);
  }

  HttpResult login() { return authed("POST", "/api/auth/claude/login"); }
};

TEST_F(ClaudeLoginApi, StatusFromCredentialsFixtures) {
  std::string file = home / ".claude/.credentials.json";
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string reply;
  } cases[] = {
      {"missing", std::nullopt,
       "{\"loggedIn\":false,\"message\":\"Claude Code CLI 로그인이 필요합니다.\"}\n"},
      {"invalid JSON", "{\"claudeAiOauth\": {",
       "{\"loggedIn\":false,\"message\":\"Claude Code CLI 로그인이 필요합니다.\"}\n"},
      {"empty token", R"({"claudeAiOauth":{"accessToken":"","subscriptionType":"max"}})",
       "{\"loggedIn\":false,\"message\":\"Claude Code CLI 로그인이 필요합니다.\"}\n"},
      {"no subscription", R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-TOPSECRET"}})",
       "{\"loggedIn\":true,\"orgName\":\"Anthropic Claude (pro tier)\",\"subscriptionType\":"
       "\"pro\",\"authMethod\":\"OAuth 2.0 (Browser SSO)\",\"configPath\":\"" +
           file + "\",\"message\":\"Claude Code 연동 완료 (pro)\"}\n"},
      {"subscription and tier",
       R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-TOPSECRET","subscriptionType":"max",)"
       R"("rateLimitTier":"default_claude_max_5x"}})",
       "{\"loggedIn\":true,\"orgName\":\"Claude MAX (default_claude_max_5x)\",\"subscriptionType\":"
       "\"max\",\"authMethod\":\"OAuth 2.0 (Browser SSO)\",\"configPath\":\"" +
           file + "\",\"message\":\"Claude Code 연동 완료 (max)\"}\n"},
  };
  TempDir bin;
  writeStandIn(bin / "claude", bin / "code.txt");
  ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.content) {
      std::filesystem::create_directories(home / ".claude");
      std::ofstream(file) << *c.content;
      ::chmod(file.c_str(), 0600);
    }
    auto res = authed("GET", "/api/auth/claude/status");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.body, c.reply);
    if (c.content) EXPECT_EQ(readWholeFile(file), *c.content);  // only read
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("TOPSECRET"), std::string::npos);

  // Without the CLI there is no sign-in to ask for: the status says what to install.
  std::filesystem::remove(file);
  ::setenv("PATH", "/nonexistent-tide-loom-test", 1);
  EXPECT_EQ(
      authed("GET", "/api/auth/claude/status").body,
      "{\"loggedIn\":false,\"message\":\"Claude Code CLI가 설치되어 있지 않습니다. npm install "
      "-g @anthropic-ai/claude-code 로 설치하세요.\",\"installed\":false}\n");
}

TEST_F(ClaudeLoginApi, LoginRunsTheCliAndTakesThePastedCode) {
  TempDir bin;
  std::string cli = bin / "claude";
  std::string codeFile = bin / "code.txt";
  writeStandIn(cli, codeFile);
  ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
  WsClient events;
  connectEvents(events);

  ::testing::internal::CaptureStderr();
  auto res = login();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(res.status, 200) << res.body;
  auto v = parseJson(res.body);
  std::string id = str(v, "id");
  EXPECT_EQ(str(v, "name"), "Claude-SSO-Login");
  EXPECT_EQ(str(v, "role"), "backend");
  EXPECT_EQ(str(v, "command"), cli);
  EXPECT_EQ(jsonText(v.as_object().at("args")), R"(["login"])");
  EXPECT_EQ(str(v, "cwd"), "");
  // The daemon chose the program: no client audit line for it.
  EXPECT_EQ(log.find("[AUDIT] Session created"), std::string::npos) << log;

  auto created = readUntil(events, [](const std::string& m) {
    return m.find("\"session_created\"") != std::string::npos;
  });
  ASSERT_TRUE(created);
  EXPECT_EQ(str(parseJson(*created).as_object().at("data"), "id"), id);

  // The sign-in address the CLI printed becomes the session's.
  ASSERT_TRUE(waitUntil([&] { return str(info(id), "auth_url") == kSignInUrl; }))
      << jsonText(info(id));
  waitForText(id, "Paste code here");

  res = authed("POST", "/api/sessions/" + id + "/auth-token", R"({"token":"  code-42#xyz \t"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  // Trimmed, and ended by one newline (the CLI's read returned).
  waitForText(id, "CODE:[code-42#xyz]");
  EXPECT_EQ(readWholeFile(codeFile), "code-42#xyz");
}

TEST_F(ClaudeLoginApi, WhereTheCliIsLookedFor) {
  TempDir bin;
  std::string onPath = bin / "claude";
  std::string inLocal = home / ".local/bin/claude";
  struct Case {
    std::string name;
    std::string path;  // PATH of the daemon
    bool local;        // a CLI in ~/.local/bin
    int status;
    std::string command;
    std::string args;
  } cases[] = {
      {"search path first", bin.path() + ":/usr/bin:/bin", true, 200, onPath, R"(["login"])"},
      {"then ~/.local/bin", "/usr/bin:/bin", true, 200, inLocal, R"(["login"])"},
  };
  writeStandIn(onPath, bin / "code.txt");
  ScopedEnv restorePath("PATH", std::getenv("PATH"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(inLocal);
    if (c.local) writeStandIn(inLocal, bin / "code.txt");
    ::setenv("PATH", c.path.c_str(), 1);
    auto res = login();
    ASSERT_EQ(res.status, c.status) << res.body;
    auto v = parseJson(res.body);
    EXPECT_EQ(str(v, "command"), c.command);
    EXPECT_EQ(jsonText(v.as_object().at("args")), c.args);
    EXPECT_EQ(str(v, "name"), "Claude-SSO-Login");
    authed("DELETE", "/api/sessions/" + str(v, "id"));
  }
  // Nowhere: no session that would die at once with "command not found", but the reason.
  std::filesystem::remove(inLocal);
  ::setenv("PATH", "/nonexistent-tide-loom-test", 1);
  auto before = authed("GET", "/api/sessions").body;
  auto res = login();
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("npm install -g @anthropic-ai/claude-code"), std::string::npos)
      << res.body;
  EXPECT_EQ(authed("GET", "/api/sessions").body, before);
}

// The CLI itself says which login command it has; it is asked once, not per sign-in.
TEST_F(ClaudeLoginApi, TheLoginCommandIsTheOneTheCliHas) {
  TempDir bin;
  writeStandIn(bin / "claude", bin / "code.txt", true);
  ScopedEnv restorePath("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
  for (int i = 0; i < 2; ++i) {
    auto res = login();
    ASSERT_EQ(res.status, 200) << res.body;
    auto v = parseJson(res.body);
    EXPECT_EQ(jsonText(v.as_object().at("args")), R"(["auth","login"])");
    ASSERT_TRUE(waitUntil([&] { return str(info(str(v, "id")), "auth_url") == kSignInUrl; }));
    authed("DELETE", "/api/sessions/" + str(v, "id"));
  }
  EXPECT_EQ(readWholeFile(bin / "code.txt.asked"), "asked\n");

  // No CLI anywhere: the reply says what to install.
  ::setenv("PATH", "", 1);
  auto res = login();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  auto body = parseJson(res.body);  // still a JSON object although the error quotes a command
  EXPECT_TRUE(str(body, "detail").starts_with("Claude Code CLI가 설치되어 있지 않습니다."))
      << res.body;
}

TEST_F(ClaudeLoginApi, SendingTheCodeRefusesBadInput) {
  auto id = startShell("sleep 30");
  auto closed = startShell("sleep 30");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(closed.empty());
  // Still registered, but its terminal is gone.
  server->ptyManager().GetSession(closed)->Terminate();
  ASSERT_TRUE(waitForState(closed, "done"));
  struct Case {
    std::string name, session, body;
    int status;
    std::string reply;  // empty: a decoder's message, checked for being plain text
  } cases[] = {
      {"unknown session", "nobody", R"({"token":"x"})", 404, "404 page not found\n"},
      {"not JSON", id, "{token", 400, ""},
      {"token of the wrong type", id, R"({"token":5})", 400, ""},
      {"blank token", id, R"({"token":" \t\n "})", 400, "{\"detail\":\"Token cannot be empty\"}\n"},
      {"no token", id, "{}", 400, "{\"detail\":\"Token cannot be empty\"}\n"},
      {"closed terminal", closed, R"({"token":"abc"})", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = authed("POST", "/api/sessions/" + c.session + "/auth-token", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    } else {
      EXPECT_FALSE(res.body.empty());
      EXPECT_NE(res.body.front(), '{') << res.body;
    }
  }
}

}  // namespace
}  // namespace tl::test
