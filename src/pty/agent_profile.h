// Agent profiles: what the daemon knows about each program it runs, as data. A profile says how
// the program is launched with its own channel, how it shows that its input is there, how its
// approval prompts look and which keys answer them, how a typed line must be sent, and which
// words on its screen mean a rate limit, a request it gave up on, or a retry.
#pragma once

#include <span>
#include <string_view>

namespace tl::pty {

// The program's own way of telling the daemon what it asks, besides its screen.
enum class HookChannel {
  None,    // the screen is all there is
  Claude,  // Claude Code hooks, from a settings file given with --settings
  Codex,   // Codex CLI hooks, from a per-session CODEX_HOME
  Gemini,  // Gemini CLI hooks, from a per-session settings file
};

// Where an approval prompt shows and how it is answered.
enum class PromptShapes {
  Menus,          // a numbered menu drawn by a full-screen program (its Yes digit, or Esc)
  MenusAndLines,  // also a question on the cursor's line ("[y/N]"), answered "y"/"n" + Enter
};

struct AgentProfile {
  std::string_view name;  // the profile's own name: "claude", "line-prompt", "default", ...
  HookChannel channel = HookChannel::None;
  // A full-screen program draws its own input box and may take seconds to do so; a line-prompt
  // program reads a typed line as soon as it runs.
  bool fullScreen = false;
  // Text that shows the input is there (any one, on screen); empty: the screen's first quiet
  // moment after output is the sign.
  std::span<const std::string_view> readySigns;
  PromptShapes prompts = PromptShapes::MenusAndLines;
  std::string_view menuDeny = "\x1b";    // Esc closes a menu with its "No"
  std::string_view lineApprove = "y\r";  // a line prompt's yes, with Enter
  std::string_view lineDeny = "n\r";     // and its no: never Ctrl-C, which ends the program
  // Whether a bracketed paste and the Enter that submits it must be two writes: a program that
  // takes a run of bytes ending in "\r" for one paste keeps the Enter as a new line.
  bool separateEnter = false;
  // Signs on the screen, matched in any letter case. A request the program gave up on is an
  // error wherever it shows in its latest turn, until it works again (busy, or a new turn below
  // it); a rate limit or a retry it is waiting for is an error while it shows in that turn.
  std::span<const std::string_view> rateLimitSigns;
  std::span<const std::string_view> gaveUpSigns;
  // Shown while the program works on a turn (its interrupt hint); the turn has finished when it
  // goes and a ready sign shows.
  std::span<const std::string_view> busySigns;
  // Where the user's own turns start on screen: a line beginning with one of these markers.
  std::span<const std::string_view> turnMarkers;
  // The variables of the daemon's environment this program needs besides the common ones: exact
  // names and name prefixes.
  std::span<const std::string_view> envKeys;
  std::span<const std::string_view> envPrefixes;
};

// The profile of `command` (a program's name or a path to it).
const AgentProfile& profileFor(std::string_view command);

// The programs a session may run without the user's extra commands.
std::span<const std::string_view> builtInCommands();

}  // namespace tl::pty
