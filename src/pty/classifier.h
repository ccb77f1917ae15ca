// Classification of what a session's screen shows now: an approval prompt (a numbered menu on
// screen, or a question on the cursor's line), a rate limit in the agent's latest turn, a sign-in
// address, whether the program is busy or ready for input, and how the prompt wants answering.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_state.h"
#include "pty/agent_profile.h"
#include "pty/screen_model.h"

namespace tl::pty {

inline constexpr std::string_view kDetailApproval = "Action confirmation required";
inline constexpr std::string_view kDetailRateLimit = "RATE_LIMIT_EXCEEDED";

// How many rows above the cursor (or the lowest written row) count as what the program shows
// now. A numbered permission menu with its command and hints fits with room to spare.
inline constexpr int kLiveRows = 16;

// What a prompt on screen asks: the tool ("Bash"), one line to show ("Bash: rm -r build"), and
// the whole request as the screen shows it (the command, or the file and its change).
struct PromptText {
  std::string tool;
  std::string summary;
  std::string detail;
  bool operator==(const PromptText&) const = default;
};

struct ScreenVerdict {
  AgentState state = AgentState::Running;
  std::string_view detail;
  // The digit of the menu's first "Yes" option when the prompt on screen is a numbered menu;
  // 0 for a line prompt.
  char menuYesDigit = 0;
  PromptText prompt;   // while waiting for approval
  bool busy = false;   // the program shows it is working (its interrupt hint)
  bool ready = false;  // the program shows its input is there (a ready sign of its profile)
  int limitRow = -1;   // the row of the rate-limit sign that makes the error

  bool operator==(const ScreenVerdict&) const = default;
};

// The rows that count as the program's present: the live rows, with wrapped rows joined into
// one line each and the user's own input line left out.
std::vector<std::string> liveLines(const ScreenText& screen);

// Classifies the screen for a program of `profile`: a numbered menu with a Yes and a No option
// among the live lines, or (for line-prompt programs) a question on the cursor's line, is a
// prompt; a rate-limit sign in the live lines, or a request given up on anywhere in the agent's
// latest turn while it is not busy again, is a rate limit. When both show, the lower (more recent)
// one wins. Words anywhere else never make a prompt.
ScreenVerdict classifyScreen(const ScreenText& screen,
                             const AgentProfile& profile = profileFor("bash"));

// Whether `line` is a question a line-prompt program asks: "[y/N]", "(yes/no)", or a question
// ending in "?" that asks to allow, approve, confirm, proceed, continue or overwrite.
bool isLinePrompt(std::string_view line);
// Whether `line` has one of `signs`, in any letter case.
bool hasSign(std::string_view line, std::span<const std::string_view> signs);

// Every http or https address in `text`, in order; one ends at white space, a quote, "<" or ">".
std::vector<std::string_view> findAddresses(std::string_view text);
// Whether the address looks like a sign-in page rather than documentation.
bool isSignInAddress(std::string_view address);
// The sign-in address a screen shows, lowest first, with wrapped rows joined; empty if none.
std::string signInAddressOnScreen(const ScreenText& screen);

// The bytes that answer the prompt `verdict` describes, as `profile` takes them: a menu's Yes
// digit or its Esc, a line prompt's "y"/"n" and Enter.
std::string approveBytes(const ScreenVerdict& verdict, const AgentProfile& profile);
std::string denyBytes(const ScreenVerdict& verdict, const AgentProfile& profile);

}  // namespace tl::pty
