// What each agent CLI needs to report to the daemon through its hooks, and how its hooks answer:
// the per-session settings that install `tide-loom hook <event>` without touching the user's own
// configuration, the approval a hook's event describes, and the text a hook prints for a
// decision. Pure functions of the CLI's profile; the socket side is in agent_hooks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/approval.h"
#include "pty/agent_profile.h"

namespace tl {

// The hook commands' event words.
inline constexpr std::string_view kHookPermissionRequest = "permission-request";
inline constexpr std::string_view kHookNotification = "notification";
inline constexpr std::string_view kHookStop = "stop";
inline constexpr std::string_view kHookSessionStart = "session-start";
inline constexpr std::string_view kHookToolDone = "tool-done";

// A hook may wait this long (seconds) for the user; the CLI ends it then and asks on its own.
inline constexpr int kHookWaitSeconds = 3600;

struct ChannelFiles {
  std::vector<std::string> args;  // before the user's arguments
  std::vector<std::string> env;   // NAME=value
  // Files to write before the start: path and content (mode 0600).
  std::vector<std::pair<std::string, std::string>> files;
  // A Gemini CLI home to make before the start, layering the user's (gemini_home.h), whose
  // settings get these hooks.
  struct Home {
    std::string dir;
    std::string hooks;
  };
  std::optional<Home> geminiHome;
};

// The channel of a CLI: `hookCommand` is the shell words that run this executable's `hook`
// command (quoted), `dir` a folder of the session's own for the files.
ChannelFiles channelFiles(pty::HookChannel channel, const std::string& hookCommand,
                          const std::string& dir);

// What a hook event tells, as the daemon acts on it.
struct HookEvent {
  enum class Kind {
    Ignore,
    AskApproval,   // an approval the hook waits to decide
    ShowApproval,  // an approval asked on the CLI's screen; the answer is typed there
    ToolDone,      // what was asked has been answered
    TurnFinished,
    SessionStarted,
  };
  Kind kind = Kind::Ignore;
  ApprovalRecord approval;     // AskApproval, ShowApproval
  std::string conversationId;  // SessionStarted
};

HookEvent readHookEvent(pty::HookChannel channel, std::string_view event, std::string_view payload);

// What a waiting approval hook prints: allow, deny, or nothing (nullopt: the CLI asks itself).
std::string hookDecisionOutput(pty::HookChannel channel, std::optional<bool> approve);

}  // namespace tl
