// The Claude CLI's login state read from its credentials file, as a table of file contents.
#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "features/claude_login.h"

namespace tl {
namespace {

constexpr const char* kPath = "/home/u/.claude/.credentials.json";
constexpr const char* kLoggedOut =
    "{\"loggedIn\":false,\"message\":\"Claude Code CLI 로그인이 필요합니다.\"}";

TEST(ClaudeStatus, FromCredentialsFile) {
  struct Case {
    std::string name;
    std::optional<std::string> content;
    std::string reply;
  } cases[] = {
      {"missing file", std::nullopt, kLoggedOut},
      {"not JSON", "{\"claudeAiOauth\":", kLoggedOut},
      {"empty token", R"({"claudeAiOauth":{"accessToken":"","subscriptionType":"max"}})",
       kLoggedOut},
      {"no oauth member", R"({"other":{}})", kLoggedOut},
      {"token of the wrong type", R"({"claudeAiOauth":{"accessToken":12}})", kLoggedOut},
      {"oauth not an object", R"({"claudeAiOauth":"tok"})", kLoggedOut},
      {"token without subscription", R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-secret"}})",
       "{\"loggedIn\":true,\"orgName\":\"Anthropic Claude (pro tier)\","
       "\"subscriptionType\":\"pro\",\"authMethod\":\"OAuth 2.0 (Browser SSO)\","
       "\"configPath\":\"/home/u/.claude/.credentials.json\","
       "\"message\":\"Claude Code 연동 완료 (pro)\"}"},
      {"subscription named",
       R"({"claudeAiOauth":{"accessToken":"t","subscriptionType":"team","refreshToken":"r"}})",
       "{\"loggedIn\":true,\"orgName\":\"Anthropic Claude (team tier)\","
       "\"subscriptionType\":\"team\",\"authMethod\":\"OAuth 2.0 (Browser SSO)\","
       "\"configPath\":\"/home/u/.claude/.credentials.json\","
       "\"message\":\"Claude Code 연동 완료 (team)\"}"},
      {"rate-limit tier",
       R"({"claudeAiOauth":{"accessToken":"t","subscriptionType":"max",)"
       R"("rateLimitTier":"default_claude_max_20x"}})",
       "{\"loggedIn\":true,\"orgName\":\"Claude MAX (default_claude_max_20x)\","
       "\"subscriptionType\":\"max\",\"authMethod\":\"OAuth 2.0 (Browser SSO)\","
       "\"configPath\":\"/home/u/.claude/.credentials.json\","
       "\"message\":\"Claude Code 연동 완료 (max)\"}"},
      {"tier without subscription",
       R"({"claudeAiOauth":{"accessToken":"t","rateLimitTier":"tier-1"}})",
       "{\"loggedIn\":true,\"orgName\":\"Claude PRO (tier-1)\","
       "\"subscriptionType\":\"pro\",\"authMethod\":\"OAuth 2.0 (Browser SSO)\","
       "\"configPath\":\"/home/u/.claude/.credentials.json\","
       "\"message\":\"Claude Code 연동 완료 (pro)\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Writer w;
    claudeAuthStatusFrom(c.content, kPath).writeJson(w);
    EXPECT_EQ(w.str(), c.reply);
    EXPECT_EQ(w.str().find("secret"), std::string::npos);  // the token never leaves
  }
}

}  // namespace
}  // namespace tl
