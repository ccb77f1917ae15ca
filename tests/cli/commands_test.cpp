// The one-shot commands: version, help, token and the configuration file they create and read.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "core/config.h"
#include "core/version.h"

namespace tl::clitest {
namespace {

// Includes the two leading blanks and the final newline, because afterBanner cuts the output right
// behind this text. The version is spelled out here, as it is in the version test, so a version
// change has to reach both.
const std::string kTagline = "  Native AI Coding Agent Cockpit & Daemon (v1.3.0 Engine Edition)\n";
// Compared byte for byte as the first line of a generated file, so the newline belongs to it.
const std::string kHeader = "# TideLoom Local Daemon Configuration (Protected: chmod 600)\n";

// Compared whole with what follows the banner, so column spacing and line order count. The first
// literal is wrapped in std::string so that + can join it with the broker address, which comes
// from a build macro.
const std::string kHelp = std::string(
                              "Usage: tide-loom [command]\n"
                              "\n"
                              "Commands:\n"
                              "  (default)          Run standalone daemon and open Cockpit UI "
                              "(100% local direct mode)\n"
                              "  start              Start daemon in background\n"
                              "  stop               Stop background daemon\n"
                              "  stop --all         Stop background daemon and end every session\n"
                              "  restart            Restart background daemon\n"
                              "  status             Check daemon status and health\n"
                              "  token              Display current authentication token\n"
                              "  pair [PIN]         Pair with Remote Cockpit for smartphone/tablet "
                              "access (") +
                          TL_DEFAULT_RELAY_BROKER_URL +
                          ")\n"
                          "  pair --broker URL PIN Pair with a relay broker you run yourself\n"
                          "  relay [on|off|status] Manage remote relay connection state\n"
                          "  unpair             Disconnect remote relay and revert to 100% local "
                          "direct mode\n"
                          "  ui                 Open Web Cockpit in desktop browser\n"
                          "  daemon             Run foreground server directly\n"
                          "  service [install|uninstall|status] Run the daemon at login as a "
                          "user service\n"
                          "  version            Show version\n";

// Splits at newlines and drops the newline itself. "a\nb\n" gives two entries, since a final
// newline opens no further line, while "a\n\nb" gives three with an empty one in the middle. Empty
// text gives none.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = s.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Checks the banner at the start of `out` and returns what follows it.
std::string afterBanner(const std::string& out) {
  EXPECT_EQ(out.substr(0, 1), "\n") << "the banner begins with a newline";
  auto tag = out.find(kTagline);
  // A function that returns a value cannot use ASSERT, so the failure is recorded and the whole
  // output handed back. The caller's own comparison then fails too and shows the text.
  if (tag == std::string::npos) {
    ADD_FAILURE() << "no tagline in:\n" << out;
    return out;
  }
  // Skips the leading newline and stops before the tagline: in "\nAB\n" followed by the tagline,
  // the tagline is at 4, so three characters from position 1 give "AB\n".
  auto art = splitLines(out.substr(1, tag - 1));
  EXPECT_EQ(art.size(), 6u) << "six lines of lettering";
  std::size_t widest = 0;
  for (const auto& line : art) {
    // The + demands at least one character, so an empty line inside the lettering fails as well.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"([ _|/\\()'`,.]+)"))) << line;
    widest = std::max(widest, line.size());
  }
  // The widest line may not exceed an 80-column terminal, and the lower bound catches lettering
  // that was cut short.
  EXPECT_GE(widest, 60u);
  EXPECT_LE(widest, 80u);
  return out.substr(tag + kTagline.size());
}

using CommandsTest = CliTest;

// The system the executable runs on, as uname(2) tells it, in the version line's words.
std::string unameSystem() {
  // The braces zero the structure, so the strings below are empty rather than undefined if uname
  // fails, because EXPECT does not stop the function.
  struct utsname u {};
  EXPECT_EQ(uname(&u), 0);
  std::string os = u.sysname, arch = u.machine;
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char may hold.
  std::transform(os.begin(), os.end(), os.begin(), [](unsigned char c) { return std::tolower(c); });
  // The version line uses Go's architecture names, so "Linux" on "x86_64" becomes "linux/amd64". A
  // machine name that is not in the map is passed through as it is.
  const std::map<std::string, std::string> goArch = {
      {"x86_64", "amd64"}, {"aarch64", "arm64"}, {"arm64", "arm64"}, {"i686", "386"}};
  return os + "/" + (goArch.count(arch) ? goArch.at(arch) : arch);
}

TEST_F(CommandsTest, VersionPrintsOneLineAndTouchesNoFile) {
  for (const char* word : {"-v", "version", "--version"}) {
    SCOPED_TRACE(word);
    // The second word shows that arguments after the command change neither the output nor the
    // status.
    RunResult r = run({word, "ignored-extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "TideLoom v1.3.0 (" + unameSystem() + ")\n");
    EXPECT_EQ(r.err, "");
  }
  // Checked after the loop, so a state directory made by any of the three spellings fails the
  // test.
  EXPECT_FALSE(exists(stateDir()));
}

TEST_F(CommandsTest, HelpPrintsBannerThenUsage) {
  for (const char* word : {"-h", "help", "--help"}) {
    SCOPED_TRACE(word);
    RunResult r = run({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(afterBanner(r.out), kHelp);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(exists(stateDir()));
}

// The manual page is written by hand: it must name every command the help lists, the version
// and the address the daemon really listens on by default.
TEST_F(CommandsTest, ManualPageAgreesWithHelpVersionAndDefaults) {
  const std::string manual = readText(std::string(TL_SOURCE_DIR) + "/packaging/man/tide-loom.1");
  ASSERT_FALSE(manual.empty());
  // The quotes are part of the search: the page must carry name and version together as one quoted
  // argument, not merely mention the number somewhere.
  EXPECT_NE(manual.find("\"tide-loom " + std::string(kServiceVersion) + "\""), std::string::npos);
  EXPECT_NE(manual.find(std::string(cli::kDefaultBind) + ":" + std::string(cli::kDefaultPort) +
                        " by default"),
            std::string::npos);
  // Every "  word ..." line of the help, but the default run, is a .B/.BI/.BR entry.
  const std::string help = afterBanner(run({"help"}).out);
  // Exactly two blanks, a lowercase word and a blank. "  (default)" fails on the parenthesis, and
  // "Usage:" on the missing indent. "stop --all" yields "stop" a second time, so the counter below
  // counts lines, not distinct commands.
  std::regex commandLine(R"(^  ([a-z]+) )");
  int commands = 0;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, commandLine)) continue;
    ++commands;
    // The leading newline ties the macro to the start of a line, and the blank or newline after
    // the word keeps "pair" from being satisfied by a longer word such as "pairing".
    EXPECT_TRUE(std::regex_search(manual, std::regex("\n\\.B[IR]? " + m[1].str() + "( |\n)")))
        << m[1] << " is missing from the manual page";
  }
  // If the help layout changed and the pattern matched nothing, the loop would check nothing and
  // still pass; this lower bound prevents that.
  EXPECT_GE(commands, 10);
}

TEST_F(CommandsTest, TokenCreatesPrivateConfigOnceAndReusesIt) {
  RunResult first = run({"token"});
  ASSERT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  std::smatch m;
  // The match keeps iterators into first.out, so it must be run on a string that outlives m, not
  // on a temporary.
  ASSERT_TRUE(std::regex_match(first.out, m, std::regex("TideLoom Auth Token: ([0-9a-f]{64})\n")))
      << first.out;
  std::string token = m[1];
  std::string content = readText(configPath());
  // The whole file is compared, which fixes the order of the keys and the default address and port
  // along with the header.
  EXPECT_EQ(content, kHeader + "TIDE_LOOM_AUTH_TOKEN=" + token +
                         "\nTIDE_LOOM_BIND=127.0.0.1\nTIDE_LOOM_PORT=9090\n");
  EXPECT_EQ(fileMode(configPath()), 0600u);
  EXPECT_EQ(fileMode(stateDir()), 0755u);

  // The second run must find the stored token: same output, and a file that was not rewritten with
  // different content.
  RunResult second = run({"token"});
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(readText(configPath()), content);

  // Another home, another token.
  home = home + "-other";
  // Only the name was changed above, so the directory itself still has to be made before the
  // program runs with it.
  std::filesystem::create_directories(home);
  RunResult other = run({"token"});
  EXPECT_NE(other.out, first.out);
}

struct TokenCase {
  // Becomes the suffix of the test name, where googletest accepts only letters, digits and
  // underscores.
  const char* name;
  std::string file;
  std::string want;  // the printed token; empty: a fresh one is generated and the file rewritten
};

class TokenFromFile : public CliTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenFromFile, PrintsTokenAsParsed) {
  writeConfig(GetParam().file);
  RunResult r = run({"token"});
  ASSERT_EQ(r.status, 0);
  std::smatch m;
  // The dot does not match a carriage return or newline, so a "\r" left over from a CRLF file
  // would make this match fail rather than slip into the token.
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("TideLoom Auth Token: (.*)\n"))) << r.out;
  if (!GetParam().want.empty()) {
    EXPECT_EQ(m[1], GetParam().want);
    EXPECT_EQ(readText(configPath()), GetParam().file) << "a file with a token stays as it is";
  } else {
    // Without a usable token the file counts as having none: a new token is generated, and the
    // text that was there gives way to the default file, unknown lines included.
    EXPECT_TRUE(std::regex_match(std::string(m[1]), std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(readText(configPath()), kHeader + "TIDE_LOOM_AUTH_TOKEN=" + std::string(m[1]) +
                                          "\nTIDE_LOOM_BIND=127.0.0.1\nTIDE_LOOM_PORT=9090\n");
  }
}

// Each case isolates one parsing rule. In CrlfAndBlanks the line splits at its first "=", then key
// and value lose their outer blanks and "\r", leaving "tok=en" with its inner "=". The three cases
// that want an empty token expect a fresh one, among them the last but one, where the later empty
// value replaces "x".
INSTANTIATE_TEST_SUITE_P(
    Syntax, TokenFromFile,
    ::testing::Values(
        TokenCase{"CrlfAndBlanks", "# c\r\n  TIDE_LOOM_AUTH_TOKEN =  tok=en  \r\n\r\n", "tok=en"},
        TokenCase{"CommentIgnored", "# TIDE_LOOM_AUTH_TOKEN=commented\nTIDE_LOOM_AUTH_TOKEN=real\n",
                  "real"},
        TokenCase{"LastWins", "TIDE_LOOM_AUTH_TOKEN=first\nTIDE_LOOM_AUTH_TOKEN=second\n",
                  "second"},
        TokenCase{"QuotesKept", "TIDE_LOOM_AUTH_TOKEN=\"quoted\"\n", "\"quoted\""},
        TokenCase{"ExportPrefixIsNotTheKey", "export TIDE_LOOM_AUTH_TOKEN=exported\n", ""},
        TokenCase{"LaterEmptyValueClears", "TIDE_LOOM_AUTH_TOKEN=x\nTIDE_LOOM_AUTH_TOKEN=\n", ""},
        TokenCase{"LowercaseKeyIgnored", "tide_loom_auth_token=lower\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Generating a token rewrites the file from the local keys alone: the relay entries go, while
// address and port keep their values. They also change places, since the file is written in a
// fixed order and not in the order it was read.
TEST_F(CommandsTest, FileWithRelayKeysButNoTokenKeepsOnlyLocalKeys) {
  writeConfig(
      "RELAY_BROKER_URL=https://broker.example\nRELAY_DEVICE_ID=dev-1\nRELAY_TOKEN=secret\n"
      "RELAY_ENABLED=true\nTIDE_LOOM_PORT=9191\nTIDE_LOOM_BIND=127.0.0.2\n");
  RunResult r = run({"token"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("TideLoom Auth Token: ([0-9a-f]{64})\n")));
  EXPECT_EQ(readText(configPath()), kHeader + "TIDE_LOOM_AUTH_TOKEN=" + std::string(m[1]) +
                                        "\nTIDE_LOOM_BIND=127.0.0.2\nTIDE_LOOM_PORT=9191\n");
  EXPECT_EQ(fileMode(configPath()), 0600u);
}

TEST_F(CommandsTest, EnvironmentOverridesTokenWhenNotEmpty) {
  std::string file = kHeader + "TIDE_LOOM_AUTH_TOKEN=fromfile\n";
  writeConfig(file);
  extraEnv["TIDE_LOOM_AUTH_TOKEN"] = "fromenv";
  EXPECT_EQ(run({"token"}).out, "TideLoom Auth Token: fromenv\n");
  // An empty variable counts as not set, so the token of the file applies again.
  extraEnv["TIDE_LOOM_AUTH_TOKEN"] = "";
  EXPECT_EQ(run({"token"}).out, "TideLoom Auth Token: fromfile\n");
  // The override is used for the run only and is not written back to the file.
  EXPECT_EQ(readText(configPath()), file);
}

// With no daemon to give a one-time code, the opener gets the bare address: never the token.
TEST_F(CommandsTest, UiCreatesConfigAndOpensCockpit) {
  RunResult r = run({"ui"});
  EXPECT_EQ(r.status, 0);
  auto entries = readText(configPath());
  EXPECT_TRUE(std::regex_search(entries, std::regex("TIDE_LOOM_AUTH_TOKEN=[0-9a-f]{64}")));
  std::string url = "http://127.0.0.1:9090/";
  EXPECT_EQ(r.out, "Opening TideLoom Web Cockpit (" + url + ")...\n");
  EXPECT_EQ(r.err, "");
  // The opener writes its log in its own time, so the file is polled instead of read once after
  // the command returns.
  EXPECT_TRUE(waitUntil([&] { return readText(openLog) == url + "\n"; }, 5s)) << readText(openLog);
}

// Packages do not pull the opener in, so its absence is met on servers and says what to do.
TEST_F(CommandsTest, UiWithoutAnyOpenerLogsTheFailureAndWhatToInstall) {
  // The search path now names an empty directory, so the lookup of xdg-open finds nothing.
  path = bin + "-empty";
  std::filesystem::create_directories(path);
  RunResult r = run({"ui"});
  // A browser that cannot be opened does not fail the command; the log line is the only sign.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(logMessages(r.err),
            std::vector<std::string>{"[UI] Failed to open URL via xdg-open: exec: \"xdg-open\": "
                                     "executable file not found in $PATH; install xdg-utils "
                                     "(Debian and Ubuntu: sudo apt install "
                                     "--no-install-recommends xdg-utils) or open the address "
                                     "yourself"});
  EXPECT_FALSE(exists(openLog));
}

}  // namespace
}  // namespace tl::clitest
