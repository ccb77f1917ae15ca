// config.env: the line syntax as a pure function, and the command line's atomic writer.
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "cli_harness.h"
#include "support/temp_dir.h"

namespace tl::cli {
namespace {

using Entries = std::map<std::string, std::string>;
using tl::clitest::fileMode;
using tl::clitest::readText;
using tl::clitest::writeText;

// want is the complete map, so an unexpected extra key fails a case just as a missing one does.
struct LineCase {
  const char* name;
  std::string content;
  Entries want;
};

class ConfigLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConfigLines, Parse) {
  EXPECT_EQ(parseConfigLines(GetParam().content), GetParam().want);
}

// Splitting happens at the first '=', so "A=b=c==" gives the value "b=c==". Blanks and '\r' are
// trimmed from the ends, but quotes and an "export " prefix stay as part of the text. A line whose
// first visible character is '#', or one without '=', yields no entry; an empty key or value does.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ConfigLines,
    ::testing::Values(LineCase{"Empty", "", {}},
                      LineCase{"Plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
                      LineCase{"NoFinalNewline", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
                      LineCase{"CommentWithEquals", "# A=1\n  # B=2\nC=3\n", {{"C", "3"}}},
                      LineCase{"LineWithoutEquals", "just words\nA=1\n", {{"A", "1"}}},
                      LineCase{"BlankLines", "\n   \n\t\nA=1\n\n", {{"A", "1"}}},
                      LineCase{"Crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
                      LineCase{"BlanksAroundKeyAndValue",
                               " \tTIDE_LOOM_PORT \t=  9191 \t\n",
                               {{"TIDE_LOOM_PORT", "9191"}}},
                      LineCase{"ValueKeepsLaterEquals", "A=b=c==\n", {{"A", "b=c=="}}},
                      LineCase{"QuotesKept",
                               "A=\"127.0.0.1\"\nB='x y'\n",
                               {{"A", "\"127.0.0.1\""}, {"B", "'x y'"}}},
                      LineCase{"LastOccurrenceWins", "A=1\nB=x\nA=2\n", {{"A", "2"}, {"B", "x"}}},
                      LineCase{"ExportPrefixIsPartOfKey", "export A=1\n", {{"export A", "1"}}},
                      LineCase{"EmptyValue", "TIDE_LOOM_BIND=\n", {{"TIDE_LOOM_BIND", ""}}},
                      LineCase{"EmptyKey", "=x\n", {{"", "x"}}},
                      LineCase{"KeysAreCaseSensitive", "a=1\nA=2\n", {{"a", "1"}, {"A", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// GoogleTest builds a new fixture object for each test, so each one works in its own TempDir.
class AtomicSaveConfig : public ::testing::Test {
 protected:
  tl::test::TempDir tmp;
};

TEST_F(AtomicSaveConfig, WritesHeaderAndEveryEntryPrivately) {
  // Neither "nested" nor the directory below it exists yet, so the writer has to create the
  // parents as well.
  std::string dir = tmp / "nested/.tide-loom";
  std::string path = dir + "/config.env";
  Entries settings = {
      {"TIDE_LOOM_AUTH_TOKEN", "abc"}, {"RELAY_ENABLED", "true"}, {"CUSTOM_KEY", "a=b"}};
  atomicSaveConfig(dir, path, settings);

  std::string content = readText(path);
  // If there is no newline at all, npos + 1 wraps to 0 and the empty substring fails the
  // comparison cleanly.
  ASSERT_EQ(content.substr(0, content.find('\n') + 1),
            "# TideLoom Local Daemon Configuration (Protected: chmod 600)\n");
  // Reads the file back through the parser: the header is skipped as a comment, and the value
  // "a=b" must survive its own '='.
  EXPECT_EQ(parseConfigLines(content), settings);
  std::size_t lines = 0;
  for (char c : content) lines += c == '\n';
  // The parsed map would hide duplicate or additional comment lines, so the newlines are counted
  // too: three entries and the header make 4.
  EXPECT_EQ(lines, settings.size() + 1);
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(dir), 0700u);
  // Any name other than config.env would be a temporary file that the writer failed to rename or
  // remove.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), "config.env") << "left behind: " << entry.path();
  }
}

// Starts from loose modes, 0755 and 0644, which saving must tighten to 0700 and 0600. The old
// entry must vanish, because the given map replaces the content and is not merged into it.
TEST_F(AtomicSaveConfig, ReplacesFileAndTightensExistingDirectory) {
  std::string dir = tmp / ".tide-loom";
  std::string path = dir + "/config.env";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  writeText(path, "OLD=1\n");
  ::chmod(path.c_str(), 0644);
  struct stat before {};
  ::stat(path.c_str(), &before);

  atomicSaveConfig(dir, path, {{"NEW", "2"}});

  struct stat after {};
  ::stat(path.c_str(), &after);
  // The new file is written while the old one still exists, so the two cannot share an inode
  // number. An in-place rewrite would keep it.
  EXPECT_NE(before.st_ino, after.st_ino) << "the file is replaced by a rename, not rewritten";
  EXPECT_EQ(parseConfigLines(readText(path)), (Entries{{"NEW", "2"}}));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(dir), 0700u);
}

// A regular file stands where the directory should be. The call must return without throwing and
// leave that file's content alone.
TEST_F(AtomicSaveConfig, FailsSilentlyWhenDirectoryIsAFile) {
  std::string dir = tmp / "blocker";
  writeText(dir, "not a directory");
  atomicSaveConfig(dir, dir + "/config.env", {{"A", "1"}});
  EXPECT_EQ(readText(dir), "not a directory");
}

}  // namespace
}  // namespace tl::cli
