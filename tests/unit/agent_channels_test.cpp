// Each CLI's hook configuration and what its hooks' events tell, from the forms the pinned CLI
// versions take and send.
#include "features/agent_channels.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/digest.h"

namespace tl {
namespace {

using pty::HookChannel;

// Checks the hook setup that channelFiles builds for each CLI, the reading of events the hooks
// send back, and the answers written to them. The three tests follow one approval round:
// channelFiles yields files, arguments, environment or a home directory; readHookEvent turns a
// hook's JSON payload into a kind, summary and detail; hookDecisionOutput gives the text that
// answers it. Each test calls plain functions with literal input and starts no CLI, so the tests
// can run in any order.
TEST(AgentChannels, SettingsInstallTheHookCommandPerCli) {
  const std::string hook = "'/opt/tide loom/tide-loom' hook";
  // Claude Code: a settings file of its own, given with --settings.
  ChannelFiles claude = channelFiles(HookChannel::Claude, hook, "/s/agents/ab12");
  // An assertion that ends the test, since files[0] is indexed below and would be out of range in
  // an empty list.
  ASSERT_EQ(claude.files.size(), 1u);
  EXPECT_EQ(claude.args,
            (std::vector<std::string>{"--settings", "/s/agents/ab12/claude-settings.json"}));
  auto settings = boost::json::parse(claude.files[0].second).as_object();
  // The command sits two levels down: the event holds an array of groups, and each group holds its
  // own "hooks" array. Only the first entry of each is read here.
  const auto& ask =
      settings.at("hooks").at("PermissionRequest").as_array()[0].at("hooks").as_array()[0];
  EXPECT_EQ(ask.at("command").as_string(), hook + " permission-request");
  // Compared with the shared constant, so a change to the wait limit carries over to this check,
  // while the Codex text below spells out 3600 and has to be edited by hand.
  EXPECT_EQ(ask.at("timeout").as_int64(), kHookWaitSeconds);
  EXPECT_TRUE(settings.at("hooks").as_object().contains("Stop"));
  EXPECT_TRUE(settings.at("hooks").as_object().contains("SessionStart"));

  // Codex CLI: everything on its command line, the hooks trusted by the hash it computes:
  // sha256 of the handler's compact JSON with sorted keys.
  ChannelFiles codex = channelFiles(HookChannel::Codex, hook, "/s/agents/ab12");
  EXPECT_TRUE(codex.files.empty());
  ASSERT_FALSE(codex.args.empty());
  EXPECT_EQ(codex.args[0], "--no-daemon");
  const std::string command = hook + " permission-request";
  // The hash covers exact bytes, so key order and the absence of spaces both matter. The single
  // quotes in the command need no escaping in JSON, which is why it can be pasted in as it is.
  const std::string handler =
      R"({"event_name":"permission_request","hooks":[{"async":false,"command":")" + command +
      R"(","statusMessage":"Waiting for TideLoom","timeout":3600,"type":"command"}]})";
  // The trust entry is expected as the last argument; an argument appended after it would make
  // this check fail. It is searched for as a substring, so the argument may hold other text around
  // it.
  const std::string trust = codex.args.back();
  EXPECT_NE(
      trust.find("\"/<session-flags>/config.toml:permission_request:0:0\"={trusted_hash=\"sha256:" +
                 sha256Hex(handler) + "\"}"),
      std::string::npos)
      << trust;
  // The whole argument must match. Its command, timeout and status message repeat those in the
  // hashed text above; change one side alone and the hash no longer describes the hook that is
  // installed. The event name and the async flag appear only in the hashed text.
  EXPECT_NE(std::find(codex.args.begin(), codex.args.end(),
                      "hooks.PermissionRequest=[{hooks=[{type=\"command\",command=\"'/opt/tide "
                      "loom/tide-loom' hook permission-request\",timeout=3600,statusMessage="
                      "\"Waiting for TideLoom\"}]}]"),
            codex.args.end());

  // Gemini CLI: a home of the session's own named in its environment, whose settings get the
  // hooks: the approval it asks (its notification), a tool's end, the turn's end, the start.
  ChannelFiles gemini = channelFiles(HookChannel::Gemini, hook, "/s/agents/ab12");
  EXPECT_TRUE(gemini.args.empty());
  EXPECT_TRUE(gemini.files.empty());
  EXPECT_EQ(gemini.env, (std::vector<std::string>{"GEMINI_CLI_HOME=/s/agents/ab12/gemini-home"}));
  // Must hold before the dereferences below, as geminiHome is empty-able and reading through it
  // unset is undefined.
  ASSERT_TRUE(gemini.geminiHome);
  EXPECT_EQ(gemini.geminiHome->dir, "/s/agents/ab12/gemini-home");
  const auto geminiHooks = boost::json::parse(gemini.geminiHome->hooks).at("hooks").as_object();
  const std::vector<std::pair<std::string, std::string>> geminiEvents = {
      {"Notification", "notification"},
      {"AfterTool", "tool-done"},
      {"AfterAgent", "stop"},
      {"SessionStart", "session-start"}};
  // The hook's argument is not the event's own name: AfterAgent, for example, must run the hook
  // with "stop", the word for a turn's end.
  for (const auto& [event, word] : geminiEvents) {
    SCOPED_TRACE(event);
    EXPECT_EQ(
        geminiHooks.at(event).as_array()[0].at("hooks").as_array()[0].at("command").as_string(),
        hook + " " + word);
  }
  EXPECT_TRUE(channelFiles(HookChannel::None, hook, "/x").args.empty());
}

TEST(AgentChannels, EventsTellWhatIsAsked) {
  struct Case {
    const char* name;
    HookChannel channel;
    std::string_view event;
    std::string payload;
    HookEvent::Kind kind;
    std::string summary;
    std::string detail;
  };
  // The summary keeps only the first line of a command, while the detail keeps it whole: "rm -rf
  // build\nls" gives "Bash: rm -rf build" and both lines. In these raw strings the \n is a JSON
  // escape, which becomes a real newline only when parsed. Broken JSON must come back as Ignore
  // rather than throw.
  const std::vector<Case> cases = {
      {"claude's Bash request", HookChannel::Claude, kHookPermissionRequest,
       R"({"tool_name":"Bash","tool_input":{"command":"rm -rf build\nls","description":"x"}})",
       HookEvent::Kind::AskApproval, "Bash: rm -rf build", "rm -rf build\nls"},
      {"claude's Edit request", HookChannel::Claude, kHookPermissionRequest,
       R"({"tool_name":"Edit","tool_input":{"file_path":"/w/a.txt","old_string":"a","new_string":"b"}})",
       HookEvent::Kind::AskApproval, "Edit: /w/a.txt", "/w/a.txt\n--- old\na\n+++ new\nb"},
      {"codex's exec request", HookChannel::Codex, kHookPermissionRequest,
       R"({"tool_name":"Bash","tool_input":{"command":"echo a > /x/a.txt"}})",
       HookEvent::Kind::AskApproval, "Bash: echo a > /x/a.txt", "echo a > /x/a.txt"},
      {"gemini's ToolPermission notification", HookChannel::Gemini, kHookNotification,
       R"({"notification_type":"ToolPermission","message":"Tool Confirm Shell Command requires execution","details":{"type":"exec","title":"Confirm Shell Command","command":"echo a > /x/a.txt"}})",
       HookEvent::Kind::ShowApproval, "Bash: echo a > /x/a.txt", "echo a > /x/a.txt"},
      {"gemini's other notifications", HookChannel::Gemini, kHookNotification,
       R"({"notification_type":"Other","message":"m"})", HookEvent::Kind::Ignore, "", ""},
      {"a turn's end", HookChannel::Codex, kHookStop, R"({"stop_hook_active":false})",
       HookEvent::Kind::TurnFinished, "", ""},
      {"not JSON", HookChannel::Claude, kHookPermissionRequest, "{", HookEvent::Kind::Ignore, "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HookEvent e = readHookEvent(c.channel, c.event, c.payload);
    EXPECT_EQ(e.kind, c.kind);
    // Checked for every kind, so events that ask nothing must leave both approval texts empty.
    EXPECT_EQ(e.approval.summary, c.summary);
    EXPECT_EQ(e.approval.detail, c.detail);
  }
  EXPECT_EQ(readHookEvent(HookChannel::Claude, kHookSessionStart, R"({"session_id":"c-1"})")
                .conversationId,
            "c-1");
}

TEST(AgentChannels, DecisionsAsEachCliTakesThem) {
  EXPECT_EQ(
      hookDecisionOutput(HookChannel::Claude, true),
      R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");
  // Compared as exact text, so member order counts too. A refusal carries a message, an approval
  // does not.
  EXPECT_EQ(
      hookDecisionOutput(HookChannel::Codex, false),
      R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied in TideLoom"}}})");
  // No decision: the CLI asks on its own screen; Gemini's hooks never approve.
  EXPECT_EQ(hookDecisionOutput(HookChannel::Claude, std::nullopt), "");
  EXPECT_EQ(hookDecisionOutput(HookChannel::Gemini, true), "");
}

}  // namespace
}  // namespace tl
