// Hook configuration per CLI, as the pinned versions take it:
// - Claude Code reads hooks from a settings file given with --settings, for that process only.
// - Codex CLI takes hooks, and the trust each hook needs before it runs, as -c overrides on its
//   command line: nothing is written to its config.toml. --no-daemon keeps it from leaving a
//   background app-server behind.
// - Gemini CLI reads its user settings from the home GEMINI_CLI_HOME names: a home of the
//   session's own layers the user's and adds the hooks to the user's settings. Its hooks can
//   deny but not approve a tool, so its approvals are reported by its ToolPermission
//   notification and answered on its menu.
#include "features/agent_channels.h"

#include <boost/json.hpp>

#include "core/digest.h"
#include "core/json_writer.h"

namespace tl {
namespace {

namespace bj = boost::json;

std::string stringAt(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string cut(std::string s) {
  if (s.size() > kApprovalTextLimit) s.resize(kApprovalTextLimit);
  return s;
}

std::string firstLine(std::string_view s) {
  return std::string(s.substr(0, s.find('\n')));
}

// A TOML basic string.
std::string tomlString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Claude Code's settings file with the session's hooks.
std::string claudeSettings(const std::string& hook) {
  json::Writer w;
  auto handler = [&](std::string_view event, bool wait) {
    w.beginArray().beginObject().key("hooks").beginArray().beginObject();
    w.field("type", "command").field("command", hook + " " + std::string(event));
    if (wait) w.field("timeout", kHookWaitSeconds);
    w.endObject().endArray().endObject().endArray();
  };
  w.beginObject().key("hooks").beginObject();
  w.key("PermissionRequest");
  handler(kHookPermissionRequest, true);
  w.key("SessionStart");
  handler(kHookSessionStart, false);
  w.key("Stop");
  handler(kHookStop, false);
  w.endObject().endObject();
  return w.take();
}

// One Codex hook given on the command line, and the trust entry that lets it run: the hash is
// sha256 of the hook's compact JSON with sorted keys, as the CLI computes it.
struct CodexHook {
  std::string_view event;      // PermissionRequest
  std::string_view snakeName;  // permission_request
  std::string_view word;       // the hook command's event word
  bool wait;
};

std::string codexHookJson(const CodexHook& h, const std::string& command) {
  json::Writer w;
  w.beginObject().field("event_name", h.snakeName).key("hooks").beginArray().beginObject();
  w.field("async", false).field("command", command);
  if (h.wait) w.field("statusMessage", "Waiting for TideLoom");
  w.field("timeout", h.wait ? kHookWaitSeconds : 600).field("type", "command");
  w.endObject().endArray().endObject();
  return w.take();
}

ChannelFiles codexChannel(const std::string& hook) {
  static constexpr CodexHook kHooks[] = {
      {"PermissionRequest", "permission_request", kHookPermissionRequest, true},
      {"SessionStart", "session_start", kHookSessionStart, false},
      {"Stop", "stop", kHookStop, false},
  };
  ChannelFiles out;
  out.args.push_back("--no-daemon");
  std::string trust = "hooks.state={";
  bool first = true;
  for (const auto& h : kHooks) {
    const std::string command = hook + " " + std::string(h.word);
    std::string handler = "{type=\"command\",command=" + tomlString(command) +
                          ",timeout=" + std::to_string(h.wait ? kHookWaitSeconds : 600);
    if (h.wait) handler += ",statusMessage=\"Waiting for TideLoom\"";
    handler += "}";
    out.args.push_back("-c");
    out.args.push_back("hooks." + std::string(h.event) + "=[{hooks=[" + handler + "]}]");
    if (!first) trust += ",";
    first = false;
    trust += tomlString("/<session-flags>/config.toml:" + std::string(h.snakeName) + ":0:0") +
             "={trusted_hash=" + tomlString("sha256:" + sha256Hex(codexHookJson(h, command))) + "}";
  }
  out.args.push_back("-c");
  out.args.push_back(trust + "}");
  return out;
}

std::string geminiSettings(const std::string& hook) {
  json::Writer w;
  auto handler = [&](std::string_view event, std::string_view name, bool matcher) {
    w.beginArray().beginObject();
    if (matcher) w.field("matcher", ".*");
    w.key("hooks").beginArray().beginObject();
    w.field("type", "command")
        .field("name", name)
        .field("command", hook + " " + std::string(event));
    w.endObject().endArray().endObject().endArray();
  };
  w.beginObject().key("hooks").beginObject();
  w.key("SessionStart");
  handler(kHookSessionStart, "tideloom-start", false);
  w.key("Notification");
  handler(kHookNotification, "tideloom-ask", false);
  w.key("AfterTool");
  handler(kHookToolDone, "tideloom-done", true);
  w.key("AfterAgent");
  handler(kHookStop, "tideloom-turn", false);
  w.endObject().endObject();
  return w.take();
}

// What a tool call asks, from a hook's tool name and input: the command, or the file and its
// change.
ApprovalRecord toolApproval(std::string tool, const bj::object* input) {
  ApprovalRecord r;
  if (tool == "run_shell_command" || tool == "exec_command" || tool == "shell") tool = "Bash";
  r.tool = cut(tool);
  std::string request;
  if (input) {
    std::string command = stringAt(*input, "command");
    if (command.empty()) command = stringAt(*input, "cmd");
    const std::string file = stringAt(*input, "file_path");
    if (!command.empty()) {
      request = command;
    } else if (!file.empty()) {
      request = file;
      const std::string oldText = stringAt(*input, "old_string");
      const std::string newText = stringAt(*input, "new_string");
      const std::string content = stringAt(*input, "content");
      if (!oldText.empty() || !newText.empty()) {
        request += "\n--- old\n" + oldText + "\n+++ new\n" + newText;
      } else if (!content.empty()) {
        request += "\n" + content;
      }
    } else {
      request = bj::serialize(*input);
    }
  }
  r.detail = cut(request);
  r.summary = cut(r.tool.empty() ? firstLine(request) : r.tool + ": " + firstLine(request));
  return r;
}

}  // namespace

ChannelFiles channelFiles(pty::HookChannel channel, const std::string& hookCommand,
                          const std::string& dir) {
  ChannelFiles out;
  switch (channel) {
    case pty::HookChannel::None:
      break;
    case pty::HookChannel::Claude: {
      const std::string file = dir + "/claude-settings.json";
      out.files.emplace_back(file, claudeSettings(hookCommand));
      out.args = {"--settings", file};
      break;
    }
    case pty::HookChannel::Codex:
      out = codexChannel(hookCommand);
      break;
    case pty::HookChannel::Gemini: {
      const std::string home = dir + "/gemini-home";
      out.geminiHome = ChannelFiles::Home{home, geminiSettings(hookCommand)};
      out.env.push_back("GEMINI_CLI_HOME=" + home);
      break;
    }
  }
  return out;
}

HookEvent readHookEvent(pty::HookChannel channel, std::string_view event,
                        std::string_view payload) {
  HookEvent out;
  boost::system::error_code ec;
  bj::value v = bj::parse(payload, ec);
  if (ec || !v.is_object()) return out;
  const bj::object& o = v.get_object();
  const bj::value* input = o.if_contains("tool_input");
  const bj::object* inputObject = input && input->is_object() ? &input->get_object() : nullptr;
  if (event == kHookSessionStart) {
    out.kind = HookEvent::Kind::SessionStarted;
    out.conversationId = cut(stringAt(o, "session_id"));
  } else if (event == kHookStop) {
    out.kind = HookEvent::Kind::TurnFinished;
  } else if (event == kHookToolDone) {
    out.kind = HookEvent::Kind::ToolDone;
  } else if (event == kHookPermissionRequest && channel != pty::HookChannel::Gemini) {
    out.kind = HookEvent::Kind::AskApproval;
    out.approval = toolApproval(stringAt(o, "tool_name"), inputObject);
  } else if (event == kHookNotification && stringAt(o, "notification_type") == "ToolPermission") {
    // Gemini CLI tells what it asks in the notification's details.
    out.kind = HookEvent::Kind::ShowApproval;
    const bj::value* details = o.if_contains("details");
    const bj::object* d = details && details->is_object() ? &details->get_object() : nullptr;
    std::string type = d ? stringAt(*d, "type") : std::string();
    out.approval = toolApproval(type == "exec" ? "Bash" : stringAt(o, "tool_name"), d);
    if (out.approval.detail.empty() || out.approval.detail == "{}") {
      out.approval.detail = cut(stringAt(o, "message"));
      out.approval.summary = out.approval.detail;
    }
  }
  return out;
}

std::string hookDecisionOutput(pty::HookChannel channel, std::optional<bool> approve) {
  if (!approve || channel == pty::HookChannel::Gemini) return {};
  json::Writer w;
  w.beginObject().key("hookSpecificOutput").beginObject();
  w.field("hookEventName", "PermissionRequest").key("decision").beginObject();
  w.field("behavior", *approve ? "allow" : "deny");
  if (!*approve) w.field("message", "Denied in TideLoom");
  w.endObject().endObject().endObject();
  return w.take();
}

}  // namespace tl
