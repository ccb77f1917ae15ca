// The programs sessions may run: the built-in ones, and those the user adds in config.env.
#include <gtest/gtest.h>

#include "features/session_launch.h"
#include "server/settings.h"

namespace tl {
namespace {

TEST(AllowedCommands, BuiltInAndTheUsersOwn) {
  const std::vector<std::string> extra = parseNameList(" aider, goose\tx/y,,");
  EXPECT_EQ(extra, (std::vector<std::string>{"aider", "goose", "x/y"}));
  struct Case {
    const char* name;
    bool withoutExtra;
    bool withExtra;
  } cases[] = {
      {"claude", true, true},
      {"bash", true, true},
      {"python3", true, true},
      // Codex and Gemini CLI are known agents, allowed without a setting.
      {"codex", true, true},
      {"gemini", true, true},
      {"aider", false, true},
      {"zsh", false, false},
      // An entry with a slash is no program name: it never widens what may run.
      {"x/y", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isAllowedCommand(c.name), c.withoutExtra);
    EXPECT_EQ(isAllowedCommand(c.name, extra), c.withExtra);
  }
}

}  // namespace
}  // namespace tl
