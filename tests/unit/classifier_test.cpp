// Screen classification: what the screen shows decides the state, the answers follow the prompt
// on screen, and the sign-in address is clean.
#include "pty/classifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty/link_scanner.h"
#include "pty/screen_model.h"

namespace tl::pty {
namespace {

ScreenVerdict classifyBytes(const std::string& bytes, std::uint16_t cols = 80,
                            std::uint16_t rows = 24) {
  ScreenModel model(cols, rows);
  model.feed(bytes);
  return classifyScreen(model.text());
}

std::string lines(int n, const std::string& text = "build step") {
  std::string out;
  for (int i = 0; i < n; ++i) out += text + " " + std::to_string(i) + "\r\n";
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  AgentState state;
  char yesDigit = 0;
};

TEST(ScreenClassifier, StateFollowsWhatTheScreenShows) {
  const std::string menu =
      " Bash command\r\n echo hi > /tmp/x/out.txt\r\n\r\n Do you want to proceed?\r\n"
      " \xe2\x9d\xaf 1. Yes\r\n   2. Yes, and always allow access to /tmp/x\r\n   3. No\r\n\r\n"
      " tab to amend \xc2\xb7 esc to cancel";
  std::string hr;
  for (int i = 0; i < 40; ++i) hr += "\xe2\x94\x80";  // ─
  const std::vector<Case> cases = {
      {"plain output", "compiling src/main.cpp\r\n$ ", AgentState::Running},
      {"a question on the cursor's line, any case", "Do You WANT to apply this edit? ",
       AgentState::WaitingApproval},
      {"[y/n] on the cursor's line", "overwrite [Y/n] ", AgentState::WaitingApproval},
      {"the user's answer typed after it, not yet sent", "Proceed? [y/N] y",
       AgentState::WaitingApproval},
      // Words elsewhere are no prompt: a paragraph with every approval word, then the shell's
      // prompt on the cursor's line.
      {"approval words above a shell prompt",
       "Do you want to proceed? Allow, approve and confirm [y/N]\r\n$ ", AgentState::Running},
      {"an approval word that asks nothing", "ALLOW network access", AgentState::Running},
      {"a past-tense history line", "\xe2\x9c\x94 You approved codex to run ls\r\n\r\n$ ",
       AgentState::Running},
      {"a question with output below it", "Continue? [y/n]\r\nmore output\r\n",
       AgentState::Running},
      {"rate limit", "Rate Limit hit", AgentState::Error},
      {"usage limit reached", "USAGE LIMIT REACHED", AgentState::Error},
      {"429", "HTTP 429 Too Many Requests", AgentState::Error},
      // Drawn with cursor moves instead of spaces, as full-screen agents draw.
      {"words drawn with cursor moves", "Do\x1b[5Gyou\x1b[9Gwant\x1b[14Gto\x1b[17Gproceed?",
       AgentState::WaitingApproval},
      {"numbered menu", menu, AgentState::WaitingApproval, '1'},
      {"menu whose Yes is not first", "Allow this?\r\n 1. No\r\n 2. Yes\r\n",
       AgentState::WaitingApproval, '2'},
      {"a numbered list that asks nothing", "Steps:\r\n 1. Build\r\n 2. Test\r\n$ ",
       AgentState::Running},
      {"a prompt cleared from the screen", "Proceed? [y/N] \x1b[2J\x1b[Hdone\r\n$ ",
       AgentState::Running},
      {"a prompt scrolled past", "Proceed? [y/N] y\r\n" + lines(30), AgentState::Running},
      {"a menu scrolled past", menu + "\r\n" + lines(30), AgentState::Running},
      {"a rate limit scrolled past", "rate limit reached\r\n" + lines(30), AgentState::Running},
      {"the lower of the two wins: approval", "rate limit reached\r\nretrying\r\nAllow? ",
       AgentState::WaitingApproval},
      {"the lower of the two wins: rate limit",
       "Allow this?\r\n 1. Yes\r\n 2. No\r\nrate limit reached\r\n", AgentState::Error},
      {"the user's own input line", "\xe2\x9d\xaf Should I allow this?", AgentState::Running},
      {"the input box between two rules",
       "Claude is ready\r\n" + hr + "\r\n  Should I allow it? [y/n]\r\n  and confirm\r\n" + hr +
           "\r\n  ? for shortcuts",
       AgentState::Running},
      {"a wrapped prompt joined", std::string(75, 'x') + " Do you want to proceed?",
       AgentState::WaitingApproval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenVerdict v = classifyBytes(c.bytes);
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.detail, c.state == AgentState::WaitingApproval ? kDetailApproval
                        : c.state == AgentState::Error         ? kDetailRateLimit
                                                               : "");
    EXPECT_EQ(v.menuYesDigit, c.yesDigit);
  }
}

// A full-screen agent asks only with menus: a question on its cursor's line is its input.
TEST(ScreenClassifier, AgentsAskWithMenusOnly) {
  ScreenModel model(80, 24);
  model.feed("Do you want to proceed? [y/n] ");
  EXPECT_EQ(classifyScreen(model.text(), profileFor("claude")).state, AgentState::Running);
  EXPECT_EQ(classifyScreen(model.text(), profileFor("bash")).state, AgentState::WaitingApproval);
}

// What a prompt asks is read from the screen: the tool, the request and a line to show.
TEST(ScreenClassifier, PromptTextComesFromTheScreen) {
  std::string dashes;
  for (int i = 0; i < 40; ++i) dashes += "\xe2\x95\x8c";  // ╌
  std::string hr;
  for (int i = 0; i < 40; ++i) hr += "\xe2\x94\x80";  // ─
  struct PromptCase {
    const char* name;
    std::string bytes;
    PromptText want;
  };
  const std::vector<PromptCase> cases = {
      {"a menu with its request between dashed rules",
       "history\r\n" + hr + "\r\n Bash command\r\n Run the requested command\r\n" + dashes +
           "\r\n echo hi > /tmp/out.txt\r\n" + dashes +
           "\r\n Do you want to proceed?\r\n \xe2\x9d\xaf 1. Yes\r\n   2. No\r\n",
       {"Bash", "Bash: echo hi > /tmp/out.txt", "echo hi > /tmp/out.txt"}},
      {"a menu without a header",
       "Allow this?\r\n 1. Yes\r\n 2. No\r\n",
       {"", "Allow this?", "Allow this?"}},
      {"a line prompt",
       "Removing 3 files.\r\nProceed? [y/N] ",
       {"", "Proceed? [y/N]", "Proceed? [y/N]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classifyBytes(c.bytes).prompt, c.want);
  }
}

TEST(ScreenClassifier, AnswersFollowThePromptAndTheProfile) {
  ScreenVerdict line;
  line.state = AgentState::WaitingApproval;
  ScreenVerdict menu = line;
  menu.menuYesDigit = '2';
  const AgentProfile& shell = profileFor("bash");
  EXPECT_EQ(approveBytes(line, shell), "y\r");
  // A line prompt's no: never the interrupt, which would end the program asking.
  EXPECT_EQ(denyBytes(line, shell), "n\r");
  EXPECT_EQ(approveBytes(menu, profileFor("claude")), "2");
  EXPECT_EQ(denyBytes(menu, profileFor("claude")), "\x1b");
}

// A rate limit counts in the agent's latest turn only: a request given up on wherever it shows
// there, a retry while it shows among the bottom rows; once the user's next prompt is drawn below
// it the agent works again. Each screen is drawn in its CLI's own shape, 80x24.
TEST(ScreenClassifier, ARateLimitCountsInTheLatestTurnOnly) {
  std::string hr;
  for (int i = 0; i < 80; ++i) hr += "\xe2\x94\x80";  // ─
  const std::string chevron = "\xe2\x9d\xaf ";        // ❯
  const std::string claudeError =
      "\xe2\x88\xb7 API Error: Request rejected (429) \xc2\xb7 Number of request tokens has "
      "exceeded your per-minute rate limit\r\n";
  // Claude Code's input box between two rules, at the bottom.
  auto claudeBox = [&](const std::string& input) {
    return "\x1b[20;1H" + hr + "\r\n" + chevron + input + "\r\n" + hr + "\r\n  ? for shortcuts";
  };
  const std::string gaveUp = chevron + "run: echo three\r\n\r\n" + claudeError + "\r\n";
  const std::string codexRetry =
      "\xe2\x80\xba say hi\r\n\r\n\xe2\x80\xa2 Server is busy, reconnecting 1/2 (esc to "
      "interrupt)\r\n"
      "  \xe2\x94\x94 Exceeded retry limit, last status: 429 Too Many Requests\r\n\r\n";
  auto codexBox = [&] {
    return "\x1b[20;1H" + hr + "\r\n\xe2\x80\xba Ask Codex to do anything\r\n" + hr + "\r\n";
  };
  const std::string geminiError =
      " > say hi\r\n\r\n\xe2\x9c\x95 [API Error: Resource has been exhausted (e.g. check "
      "quota).]\r\n\r\n";
  // Gemini CLI's input line sits below one rule, with none under it.
  auto geminiInput = [&](const std::string& input) {
    return "\x1b[20;1H" + hr + "\r\n Shift+Tab to accept edits\r\n\r\n >   " + input;
  };
  struct TurnCase {
    const char* name;
    const char* cli;
    std::string bytes;
    AgentState state;
  };
  const std::vector<TurnCase> cases = {
      {"claude: given up on, far above the input box", "claude",
       "\x1b[2;1H" + gaveUp + claudeBox("Resend your message to try again"), AgentState::Error},
      {"claude: the next prompt typed, not yet sent", "claude",
       "\x1b[2;1H" + gaveUp + claudeBox("run: echo four"), AgentState::Error},
      {"claude: working again below it, no new prompt drawn", "claude",
       "\x1b[2;1H" + gaveUp + "\x1b[20;1H" + hr + "\r\n" + chevron + "\r\n" + hr +
           "\r\n  esc to interrupt",
       AgentState::Running},
      {"claude: the next prompt ran below it, the error among the bottom rows", "claude",
       "\x1b[8;1H" + gaveUp + chevron + "run: echo four\r\n\r\n  Ran 1 shell command\r\n\r\n" +
           "\xe2\x97\x8f done\r\n" + claudeBox(""),
       AgentState::Running},
      {"codex: a retry in the latest turn", "codex", "\x1b[10;1H" + codexRetry + codexBox(),
       AgentState::Error},
      {"codex: an old turn's retry among the bottom rows", "codex",
       "\x1b[8;1H" + codexRetry + "\xe2\x80\xba and again\r\n\r\n\xe2\x80\xa2 ok: and again\r\n" +
           codexBox(),
       AgentState::Running},
      // Once the terminal has told its colours, Codex draws its input on a shaded band: no
      // rules, the cursor on its line.
      {"codex: given up on, its input without rules", "codex",
       "\x1b[8;1H\xe2\x80\xba hello again\r\n\r\n\xe2\x96\xa0 exceeded retry limit, last status: "
       "429 Too Many Requests\r\n\x1b[22;1H\xe2\x80\xba Ask Codex to do anything\r\n\r\n  ? for "
       "shortcuts\x1b[22;3H",
       AgentState::Error},
      {"gemini: given up on, its prompt one column in", "gemini",
       "\x1b[5;1H" + geminiError + geminiInput("Type your message"), AgentState::Error},
      {"gemini: the next prompt typed on its input line", "gemini",
       "\x1b[5;1H" + geminiError + geminiInput("and again"), AgentState::Error},
      {"gemini: the next prompt answered below it", "gemini",
       "\x1b[5;1H" + geminiError + " > and again\r\n\r\n\xe2\x9c\xa6 ok: and again\r\n" +
           geminiInput("Type your message"),
       AgentState::Running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenModel model(80, 24);
    model.feed(c.bytes);
    EXPECT_EQ(classifyScreen(model.text(), profileFor(c.cli)).state, c.state);
  }
}

TEST(ScreenClassifier, SignInAddressIsTheLowestSignInPage) {
  struct AddressCase {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const std::vector<AddressCase> cases = {
      {"docs link alone is no sign-in page",
       "See https://code.claude.com/docs/en/permission-modes\r\n", ""},
      {"sign-in page below a docs link",
       "docs: https://code.claude.com/docs/x\r\nOpen https://claude.ai/oauth/authorize?code=true"
       "&state=a1\r\n",
       "https://claude.ai/oauth/authorize?code=true&state=a1"},
      {"the lower of two sign-in pages",
       "https://login.example/device?code=AB12\r\nhttps://login.example/device?code=CD34\r\n",
       "https://login.example/device?code=CD34"},
      {"an address wrapped over rows is joined",
       "https://claude.ai/oauth/authorize?" + std::string(70, 'q') + "&end=1\r\n",
       "https://claude.ai/oauth/authorize?" + std::string(70, 'q') + "&end=1"},
      {"ends at a quote", "href=\"https://login.example/auth\">", "https://login.example/auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenModel model(80, 24);
    model.feed(c.bytes);
    EXPECT_EQ(signInAddressOnScreen(model.text()), c.want);
  }
}

TEST(LinkScanner, HyperlinkTargetsOverAnySplit) {
  const std::string stream =
      "a \x1b]8;;https://claude.ai/oauth/authorize?x=1\x07link\x1b]8;;\x07 b "
      "\x1b]8;id=7;https://login.example/device\x1b\\text\x1b]8;;\x1b\\ "
      "\x1b]0;title\x07 \x1b]8;;https://bad.example/\x01x\x07";
  const std::vector<std::string> want = {"https://claude.ai/oauth/authorize?x=1",
                                         "https://login.example/device"};
  for (std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{17}}) {
    SCOPED_TRACE(piece);
    LinkScanner scanner;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      for (auto& t : scanner.feed(std::string_view(stream).substr(at, piece))) got.push_back(t);
    }
    EXPECT_EQ(got, want);
  }
}

// What a snapshot draws in a fresh terminal is the screen the model holds: the same rows, the
// same cursor, the same modes.
TEST(ScreenModel, SnapshotRedrawsTheSameScreen) {
  const std::vector<std::pair<const char*, std::string>> streams = {
      {"scrolling colour output",
       lines(200, "\x1b[1;32mok\x1b[0m \x1b[38;5;208mstep\x1b[0m \xed\x95\x9c\xea\xb8\x80")},
      {"cursor moves and erases",
       "top\r\n\x1b[5;10Hmiddle\x1b[K\x1b[10;1H\x1b[7mreverse\x1b[0m\x1b[3;3Hx\x1b[?25l"},
      {"wrapped rows", std::string(200, 'w') + "\r\nend"},
      {"alternate screen", "main\r\n\x1b[?1049h\x1b[2J\x1b[Hfull screen\x1b[?2004h\x1b[?1h"},
      {"wide characters at the margin", std::string(79, '-') + "\xed\x95\x9c" + "next"},
  };
  for (const auto& [name, bytes] : streams) {
    SCOPED_TRACE(name);
    ScreenModel model(80, 24);
    model.feed(bytes);
    ScreenModel redrawn(80, 24);
    redrawn.feed(model.snapshot());
    ScreenText want = model.text();
    ScreenText got = redrawn.text();
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.cursorRow, want.cursorRow);
    EXPECT_EQ(got.cursorCol, want.cursorCol);
    EXPECT_EQ(got.cursorVisible, want.cursorVisible);
    EXPECT_EQ(redrawn.bracketedPaste(), model.bracketedPaste());
    EXPECT_EQ(redrawn.scrollbackSize(), model.scrollbackSize());
    // Drawing the snapshot again over itself changes nothing.
    redrawn.feed(model.snapshot());
    EXPECT_EQ(redrawn.text().rows, want.rows);
  }
}

TEST(ScreenModel, SizeIsBounded) {
  // A client can ask for any window size; the model keeps at most a large screen's cells.
  ScreenModel model(65535, 65535);
  EXPECT_EQ(model.cols(), kMaxModelCols);
  EXPECT_EQ(model.rows(), kMaxModelRows);
  model.resize(0, 0);
  EXPECT_EQ(model.cols(), 1);
  EXPECT_EQ(model.rows(), 1);
  model.resize(120, 40);
  model.feed("still works");
  EXPECT_EQ(model.text().rows[0], "still works");
}

TEST(ScreenModel, ScrollbackIsBoundedAndSnippetIsPlainText) {
  ScreenModel model(40, 10, 100);
  model.feed(lines(500, "\x1b[31mred\x1b[0m line"));
  EXPECT_EQ(model.scrollbackSize(), 100u);
  std::string tail = tailText(model.text(), 300);
  EXPECT_LE(tail.size(), 300u);
  EXPECT_EQ(tail.find('\x1b'), std::string::npos);
  EXPECT_NE(tail.find("red line 499"), std::string::npos);
}

}  // namespace
}  // namespace tl::pty
