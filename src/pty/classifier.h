// Classification of what a session's screen shows now: an approval prompt, a rate-limit message
// or a sign-in address, and how the prompt on screen wants to be answered.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_state.h"
#include "pty/screen_model.h"

namespace tl::pty {

inline constexpr std::string_view kDetailApproval = "Action confirmation required";
inline constexpr std::string_view kDetailRateLimit = "RATE_LIMIT_EXCEEDED";

// How many rows above the cursor (or the lowest written row) count as what the program shows
// now. A numbered permission menu with its command and hints fits with room to spare.
inline constexpr int kLiveRows = 16;

// The answers a line prompt ("[y/N]", "(y/n)", a question) takes.
inline constexpr std::string_view kLineApprove = "y\n";
inline constexpr std::string_view kLineDeny = "\x03";
// A numbered menu ("❯ 1. Yes … 4. No") is denied with Esc; it is approved with its Yes digit.
inline constexpr std::string_view kMenuDeny = "\x1b";

struct ScreenVerdict {
  AgentState state = AgentState::Running;
  std::string_view detail;
  // The digit of the menu's first "Yes" option when the prompt on screen is a numbered menu.
  char menuYesDigit = 0;

  bool operator==(const ScreenVerdict&) const = default;
};

// The rows that count as the program's present: the live rows, with wrapped rows joined into
// one line each and the user's own input line left out.
std::vector<std::string> liveLines(const ScreenText& screen);

// Classifies the live lines: a prompt while approval words show, a rate limit while its words
// show; when both show, the lower (more recent) one wins.
ScreenVerdict classifyScreen(const ScreenText& screen);

// Whether `line` has words of each list, in any letter case.
bool hasApprovalWords(std::string_view line);
bool hasRateLimitWords(std::string_view line);

// Every http or https address in `text`, in order; one ends at white space, a quote, "<" or ">".
std::vector<std::string_view> findAddresses(std::string_view text);
// Whether the address looks like a sign-in page rather than documentation.
bool isSignInAddress(std::string_view address);
// The sign-in address a screen shows, lowest first, with wrapped rows joined; empty if none.
std::string signInAddressOnScreen(const ScreenText& screen);

// The bytes that answer the prompt `verdict` describes.
std::string approveBytes(const ScreenVerdict& verdict);
std::string denyBytes(const ScreenVerdict& verdict);

}  // namespace tl::pty
