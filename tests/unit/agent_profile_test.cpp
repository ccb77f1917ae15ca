// Agent profiles: each known program gets its own, chosen by its name (or a path ending in it),
// and every other program the default one.
#include "pty/agent_profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pty/spawn.h"

namespace tl::pty {
namespace {

// Checks which profile profileFor picks for a command, which names builtInCommands lists, and
// which variables agentEnvironment lets through for that profile. Both tests are table driven and
// start no program: the first compares profile fields row by row, the second filters one shared
// environment through several profiles. This helper gives both list checks a plain linear search.
bool has(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

TEST(AgentProfiles, EachProgramItsOwn) {
  struct Case {
    const char* command;
    std::string_view profile;
    HookChannel channel;
    bool fullScreen;
    PromptShapes prompts;
    bool separateEnter;
    bool readySign;  // whether readiness waits for a sign on screen
  };
  // The path row expects the same values as the bare name, so lookup goes by the last path
  // component. "aider" has no entry of its own and shows the default values, which differ from
  // "line-prompt" in full screen and separate Enter.
  const std::vector<Case> cases = {
      {"claude", "claude", HookChannel::Claude, true, PromptShapes::Menus, false, true},
      {"/usr/local/bin/claude", "claude", HookChannel::Claude, true, PromptShapes::Menus, false,
       true},
      {"codex", "codex", HookChannel::Codex, true, PromptShapes::Menus, true, true},
      {"gemini", "gemini", HookChannel::Gemini, true, PromptShapes::Menus, true, true},
      {"agy", "agy", HookChannel::None, true, PromptShapes::MenusAndLines, true, false},
      {"bash", "line-prompt", HookChannel::None, false, PromptShapes::MenusAndLines, false, false},
      {"sh", "line-prompt", HookChannel::None, false, PromptShapes::MenusAndLines, false, false},
      {"python", "line-prompt", HookChannel::None, false, PromptShapes::MenusAndLines, false,
       false},
      {"python3", "line-prompt", HookChannel::None, false, PromptShapes::MenusAndLines, false,
       false},
      {"git", "line-prompt", HookChannel::None, false, PromptShapes::MenusAndLines, false, false},
      {"aider", "default", HookChannel::None, true, PromptShapes::MenusAndLines, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const AgentProfile& p = profileFor(c.command);
    EXPECT_EQ(p.name, c.profile);
    EXPECT_EQ(p.channel, c.channel);
    EXPECT_EQ(p.fullScreen, c.fullScreen);
    EXPECT_EQ(p.prompts, c.prompts);
    EXPECT_EQ(p.separateEnter, c.separateEnter);
    // Only whether there are any signs is compared, so their wording can change without touching
    // this table.
    EXPECT_EQ(!p.readySigns.empty(), c.readySign);
    // Every profile answers a menu with Esc and a line prompt with y/n and Enter, never Ctrl-C.
    EXPECT_EQ(p.menuDeny, "\x1b");
    // A carriage return is what a terminal sends for Enter; a line feed here would be a different
    // key to a program reading raw input.
    EXPECT_EQ(p.lineApprove, "y\r");
    EXPECT_EQ(p.lineDeny, "n\r");
    EXPECT_FALSE(p.rateLimitSigns.empty());
  }
  for (std::string_view name :
       {"claude", "codex", "gemini", "agy", "bash", "sh", "python", "python3", "git"}) {
    EXPECT_TRUE(has(builtInCommands(), name)) << name;
  }
  // Getting a profile and being built in are separate matters: "aider" is given the default
  // profile above and is still absent from this list.
  EXPECT_FALSE(has(builtInCommands(), "aider"));
}

// Each CLI gets the variables it needs, and none meant for another CLI or for the daemon.
TEST(AgentProfiles, EnvironmentPerCli) {
  // One environment holding every CLI's keys at once, so each case shows what is dropped as well
  // as what is kept. The closing nullptr ends the array as in a C envp, which carries no length.
  const char* envp[] = {"PATH=/bin",
                        "OPENAI_API_KEY=sk-o",
                        "OPENAI_BASE_URL=http://127.0.0.1:1/v1",
                        "GEMINI_API_KEY=g-key",
                        "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:2",
                        "ANTHROPIC_API_KEY=sk-a",
                        "TIDE_LOOM_TOKEN=secret",
                        "RELAY_TOKEN=secret",
                        nullptr};
  auto names = [&](std::string_view command) {
    std::vector<std::string> out;
    for (const auto& e : agentEnvironment(envp, profileFor(command))) {
      out.push_back(e.substr(0, e.find('=')));
    }
    return out;
  };
  struct Case {
    const char* command;
    std::vector<std::string> passed;
    std::vector<std::string> withheld;
  };
  // A variable in neither column is not checked for that command, as with ANTHROPIC_API_KEY for
  // codex. A new variable needs adding to the rows it concerns.
  const std::vector<Case> cases = {
      {"codex",
       {"OPENAI_API_KEY", "OPENAI_BASE_URL"},
       {"GEMINI_API_KEY", "TIDE_LOOM_TOKEN", "RELAY_TOKEN"}},
      {"gemini",
       {"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL"},
       {"OPENAI_API_KEY", "TIDE_LOOM_TOKEN"}},
      {"claude", {"ANTHROPIC_API_KEY"}, {"OPENAI_API_KEY", "GEMINI_API_KEY", "TIDE_LOOM_TOKEN"}},
      {"bash", {"PATH"}, {"OPENAI_API_KEY", "GEMINI_API_KEY", "TIDE_LOOM_TOKEN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto got = names(c.command);
    // The count converts to bool, so one or more matches pass here, and the line below demands
    // none.
    for (const auto& n : c.passed) EXPECT_TRUE(std::count(got.begin(), got.end(), n)) << n;
    for (const auto& n : c.withheld) EXPECT_FALSE(std::count(got.begin(), got.end(), n)) << n;
  }
}

}  // namespace
}  // namespace tl::pty
