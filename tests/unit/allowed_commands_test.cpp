// The programs sessions may run: the built-in ones, and those the user adds in config.env.
#include <gtest/gtest.h>

#include "features/session_launch.h"
#include "server/settings.h"

namespace tl {
namespace {

TEST(AllowedCommands, BuiltInAndTheUsersOwn) {
  const std::vector<std::string> extra = parseNameList(" codex, gemini\tx/y,,");
  EXPECT_EQ(extra, (std::vector<std::string>{"codex", "gemini", "x/y"}));
  struct Case {
    const char* name;
    bool withoutExtra;
    bool withExtra;
  } cases[] = {
      {"claude", true, true},
      {"bash", true, true},
      {"python3", true, true},
      {"codex", false, true},
      {"gemini", false, true},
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
