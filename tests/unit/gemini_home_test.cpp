// A Gemini CLI home of a session's own: the user's settings with the session's hooks added, and
// everything else of the user's home reached through links, on real folders; the user's files
// stay as they were, also once the session's home is removed.
#include "features/gemini_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>

#include "core/fs.h"
#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOurs =
    R"({"hooks":{"AfterAgent":[{"hooks":[{"type":"command","command":"tl stop"}]}],)"
    R"("Notification":[{"hooks":[{"type":"command","command":"tl notification"}]}]}})";

TEST(GeminiHome, TheUsersSettingsGetTheSessionsHooks) {
  struct Case {
    const char* name;
    std::string user;
    std::optional<std::string> merged;  // nullopt: left to the CLI to report
  };
  const std::string afterAgent = R"({"hooks":[{"type":"command","command":"tl stop"}]})";
  const std::string notification = R"({"hooks":[{"type":"command","command":"tl notification"}]})";
  const std::vector<Case> cases = {
      {"no settings", "{}",
       R"({"hooks":{"AfterAgent":[)" + afterAgent + R"(],"Notification":[)" + notification + "]}}"},
      {"the user's own settings and hooks stay, ours come after theirs",
       R"({
            // the user's comment
            "security": {"auth": {"selectedType": "gemini-api-key"}},
            "hooks": {"AfterAgent": [{"hooks": [{"type": "command", "command": "mine"}]}]},
            "hooksConfig": {"enabled": true} /* kept */
          })",
       R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"hooks":{"AfterAgent":[)"
       R"({"hooks":[{"type":"command","command":"mine"}]},)" +
           afterAgent + R"(],"Notification":[)" + notification +
           R"(]},"hooksConfig":{"enabled":true}})"},
      {"a trailing comma, which the CLI refuses", R"({"a": 1,})", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"not an object", "[]", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = settingsWithHooks(c.user, kOurs);
    ASSERT_EQ(merged.has_value(), c.merged.has_value());
    if (merged) EXPECT_EQ(boost::json::parse(*merged), boost::json::parse(*c.merged));
  }
}

TEST(GeminiHome, LayersTheUsersHomeAndLeavesItAsItWas) {
  test::TempDir dir;
  const fs::path user = dir / "home";
  const fs::path session = dir / "home/.tide-loom/agents/s1/gemini-home";
  fs::create_directories(user / ".gemini/tmp/project/chats");
  fs::create_directories(user / "notes");
  const std::string settings = R"({"ui": {"theme": "Default"}})";
  ASSERT_FALSE(atomicWriteFile((user / ".gemini/settings.json").string(), settings));
  ASSERT_FALSE(atomicWriteFile((user / ".gemini/oauth_creds.json").string(), "creds"));
  ASSERT_FALSE(atomicWriteFile((user / ".env").string(), "A=1"));

  ASSERT_EQ(layerGeminiHome(user.string(), session.string(), kOurs), std::nullopt);

  // The user's credentials, history and home entries are theirs, through links.
  for (const char* entry : {".gemini/oauth_creds.json", ".gemini/tmp", ".env", "notes"}) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(fs::is_symlink(session / entry));
    EXPECT_TRUE(fs::equivalent(session / entry, user / entry));
  }
  // Not the daemon's own state folder, which holds the session's home.
  EXPECT_FALSE(fs::exists(fs::symlink_status(session / ".tide-loom")));
  // The settings are a file of the session's own: the user's with the hooks.
  EXPECT_FALSE(fs::is_symlink(session / ".gemini/settings.json"));
  auto merged = boost::json::parse(*readFile((session / ".gemini/settings.json").string()));
  EXPECT_EQ(merged.at("ui").at("theme"), "Default");
  EXPECT_EQ(merged.at("hooks").at("AfterAgent").as_array().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((session / ".gemini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The CLI's history reaches the user's folder; removing the session's home leaves it all.
  ASSERT_FALSE(atomicWriteFile((session / ".gemini/tmp/project/chats/c.jsonl").string(), "{}"));
  fs::remove_all(session);
  EXPECT_EQ(readFile((user / ".gemini/settings.json").string()), settings);
  EXPECT_EQ(readFile((user / ".gemini/oauth_creds.json").string()), "creds");
  EXPECT_TRUE(fs::exists(user / ".gemini/tmp/project/chats/c.jsonl"));
  EXPECT_TRUE(fs::exists(user / "notes"));

  // A user who never ran the CLI: a home with the hooks alone.
  const fs::path fresh = dir / "fresh";
  fs::create_directories(fresh);
  ASSERT_EQ(layerGeminiHome(fresh.string(), dir / "s2", kOurs), std::nullopt);
  EXPECT_TRUE(
      boost::json::parse(*readFile(dir / "s2/.gemini/settings.json")).at("hooks").is_object());
  EXPECT_FALSE(fs::exists(fresh / ".gemini"));

  // Settings the CLI cannot read: no home, so it reports them from the user's own file.
  ASSERT_FALSE(atomicWriteFile((user / ".gemini/settings.json").string(), "{,}"));
  EXPECT_NE(layerGeminiHome(user.string(), dir / "s3", kOurs), std::nullopt);
}

}  // namespace
}  // namespace tl
