// The screen classifier on byte streams recorded from the real Claude Code, Codex and Gemini CLI
// (the version is the fixture folder's name; the README says how to record them again). Each stream
// is replayed in the chunks the CLI wrote, and the states a person would have seen are checked.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pty/classifier.h"
#include "pty/link_scanner.h"
#include "pty/screen_model.h"

namespace tl::pty {
namespace {

const std::string kFixtureRoot = std::string(TL_SOURCE_DIR) + "/tests/fixtures/";
const std::string kFixtures = kFixtureRoot + "claude-code-2.1.348/";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Replayed {
  std::vector<std::string> states;  // each change of state, with the menu's Yes digit if any
  std::vector<std::pair<std::string, std::string>> atMarks;  // the recorder's marks, the state
  std::vector<std::string> links;
  std::string lastAddress;
};

Replayed replay(const std::string& name, const std::string& dir = kFixtures,
                const AgentProfile& profile = profileFor("claude")) {
  const std::string bytes = readAll(dir + name + ".bin");
  std::istringstream log(readAll(dir + name + ".bin.jsonl"));
  EXPECT_FALSE(bytes.empty()) << name;
  ScreenModel model(120, 40);
  LinkScanner scanner;
  Replayed out;
  std::string line;
  while (std::getline(log, line)) {
    auto entry = boost::json::parse(line).as_object();
    // The recording's first mark gives its terminal's size, when it is not 120x40.
    if (entry.contains("cols") && entry.contains("rows")) {
      model.resize(static_cast<std::uint16_t>(entry.at("cols").as_int64()),
                   static_cast<std::uint16_t>(entry.at("rows").as_int64()));
    }
    if (const auto* mark = entry.if_contains("mark")) {
      out.atMarks.emplace_back(mark->as_string().c_str(),
                               out.states.empty() ? "" : out.states.back());
    }
    const auto* chunk = entry.if_contains("out");
    if (!chunk) continue;
    const auto& range = chunk->as_array();
    std::string_view piece =
        std::string_view(bytes).substr(static_cast<std::size_t>(range[0].as_int64()),
                                       static_cast<std::size_t>(range[1].as_int64()));
    model.feed(piece);
    for (auto& l : scanner.feed(piece)) out.links.push_back(std::move(l));
    ScreenVerdict v = classifyScreen(model.text(), profile);
    // A menu drawn over several writes shows its question before its options: one state, whose
    // answer is what the screen shows last.
    std::string state(jsonName(v.state));
    if (v.menuYesDigit) state += std::string(" ") + v.menuYesDigit;
    if (!out.states.empty() && out.states.back().rfind(jsonName(v.state), 0) == 0) {
      out.states.back() = state;
    } else {
      out.states.push_back(state);
    }
    if (auto a = signInAddressOnScreen(model.text()); !a.empty()) out.lastAddress = a;
  }
  return out;
}

using States = std::vector<std::string>;

TEST(ClaudeScreens, StatesAPersonWouldSee) {
  struct Case {
    const char* fixture;
    States want;
  };
  const std::vector<Case> cases = {
      {"startup", {"running"}},
      {"idle", {"running"}},
      // Typed text with "allow" in the input box is the user's, not a prompt.
      {"input_newline", {"running"}},
      {"permission_prompt", {"running", "waiting_approval 1", "running"}},
      {"approved", {"running", "waiting_approval 1", "running"}},
      {"denied", {"running", "waiting_approval 1", "running"}},
      {"denied_4", {"running", "waiting_approval 1", "running"}},
      {"denied_then_new_prompt",
       {"running", "waiting_approval 1", "running", "waiting_approval 1", "running"}},
      {"rate_limit", {"running", "error", "running", "waiting_approval 1", "running"}},
      // In the daemon's 100x30 terminal the error stays among the bottom rows under the new turn.
      {"rate_limit_then_prompt",
       {"running", "waiting_approval 1", "running", "error", "running", "waiting_approval 1",
        "running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    EXPECT_EQ(replay(c.fixture).states, c.want);
  }
}

// A 429 the CLI gave up on is an error for as long as it is the agent's latest turn, wherever it
// shows (far above the input box on a tall screen), and no longer once a new prompt has run
// below it (while the error still sits among the bottom rows of the daemon's 100x30 terminal).
TEST(AgentScreens, ARateLimitGivenUpOnHoldsUntilTheAgentWorksAgain) {
  struct Case {
    const char* cli;
    const char* folder;
    const char* fixture;
    const char* mark;  // the recorder's mark, or a part of it
    const char* want;
  };
  const char* claude = "claude-code-2.1.348/";
  const char* codex = "codex-0.177.4/";
  const char* gemini = "gemini-cli-0.72.0/";
  const std::vector<Case> cases = {
      // The stand-in answers again: nothing on screen has changed yet.
      {"claude", claude, "rate_limit", "\"mode\":\"normal\"", "error"},
      {"claude", claude, "rate_limit_then_prompt", "gave-up", "error"},
      {"claude", claude, "rate_limit_then_prompt", "\"mode\":\"normal\"", "error"},
      {"claude", claude, "rate_limit_then_prompt", "new-prompt-ran", "running"},
      {"codex", codex, "rate_limit_then_prompt", "gave-up", "error"},
      {"codex", codex, "rate_limit_then_prompt", "new-prompt-ran", "running"},
      // Ten attempts (four minutes) before it gives up.
      {"gemini", gemini, "rate_limit_then_prompt", "gave-up", "error"},
      {"gemini", gemini, "rate_limit_then_prompt", "new-prompt-ran", "running"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + c.fixture + " at " + c.mark);
    Replayed r = replay(c.fixture, kFixtureRoot + c.folder, profileFor(c.cli));
    int seen = 0;
    for (const auto& [mark, state] : r.atMarks) {
      if (mark.find(c.mark) == std::string::npos) continue;
      ++seen;
      EXPECT_EQ(state, c.want) << mark;
    }
    EXPECT_EQ(seen, 1);
  }
}

// The same for the pinned Codex and Gemini CLI: their menus (in boxes for Gemini, with an
// option's label going on to a line of its own for Codex) while they are on screen, and a 429
// given up on until the next prompt.
TEST(AgentScreens, StatesAPersonWouldSee) {
  struct Case {
    const char* cli;
    const char* folder;
    const char* fixture;
    States want;
  };
  const std::vector<Case> cases = {
      {"codex", "codex-0.177.4/", "startup", {"running"}},
      {"codex", "codex-0.177.4/", "idle", {"running"}},
      {"codex", "codex-0.177.4/", "permission_prompt", {"running", "waiting_approval 1"}},
      {"codex", "codex-0.177.4/", "approved", {"running", "waiting_approval 1", "running"}},
      {"codex", "codex-0.177.4/", "denied", {"running", "waiting_approval 1", "running"}},
      {"codex", "codex-0.177.4/", "edit_prompt", {"running", "waiting_approval 1", "running"}},
      // While its hook decides, Codex shows no menu.
      {"codex", "codex-0.177.4/", "hook_allowed", {"running"}},
      {"codex",
       "codex-0.177.4/",
       "rate_limit",
       {"running", "error", "running", "error", "running"}},
      // From its first retry to the next prompt.
      {"codex", "codex-0.177.4/", "rate_limit_then_prompt", {"running", "error", "running"}},
      {"gemini", "gemini-cli-0.72.0/", "startup", {"running"}},
      {"gemini", "gemini-cli-0.72.0/", "permission_prompt", {"running", "waiting_approval 1"}},
      {"gemini", "gemini-cli-0.72.0/", "approved", {"running", "waiting_approval 1", "running"}},
      {"gemini", "gemini-cli-0.72.0/", "denied", {"running", "waiting_approval 1", "running"}},
      {"gemini", "gemini-cli-0.72.0/", "edit_prompt", {"running", "waiting_approval 1", "running"}},
      {"gemini", "gemini-cli-0.72.0/", "rate_limit_daily", {"running", "error", "running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + c.fixture);
    EXPECT_EQ(replay(c.fixture, kFixtureRoot + c.folder, profileFor(c.cli)).states, c.want);
  }
}

TEST(ClaudeScreens, SignInAddressComesFromTheLink) {
  Replayed login = replay("auth_login");
  ASSERT_FALSE(login.links.empty());
  EXPECT_EQ(login.links.back().rfind("https://claude.ai/oauth/authorize?", 0), 0u);
  EXPECT_TRUE(isSignInAddress(login.links.back()));
  // The start screen's documentation links are no sign-in address.
  EXPECT_EQ(replay("startup").lastAddress, "");
}

}  // namespace
}  // namespace tl::pty
