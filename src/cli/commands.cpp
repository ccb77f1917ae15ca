// Dispatch table of the first argument; words it does not know fall to the default run.
#include "cli/commands.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "cli/daemon_control.h"
#include "cli/default_run.h"
#include "cli/hook_command.h"
#include "cli/pairing.h"
#include "cli/run_daemon.h"
#include "cli/user_service.h"
#include "core/config.h"
#include "core/version.h"
#include "platform/agent_guard.h"
#include "pty/holder.h"

namespace tl::cli {
namespace {

// One row of the dispatch table. `action` gets the program's own path and the word after the
// command; with `bannerFirst` the banner is printed before it runs.
struct Command {
  std::string_view name;
  bool bannerFirst;
  std::function<void(const std::string& argv0, const std::string& arg)> action;
};

void cmdHelp() {
  printOut(helpText());
}

const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"-h", true, [](auto&, auto&) { cmdHelp(); }},
      {"help", true, [](auto&, auto&) { cmdHelp(); }},
      {"--help", true, [](auto&, auto&) { cmdHelp(); }},
      {"-v", false, [](auto&, auto&) { printOut(versionLine()); }},
      {"version", false, [](auto&, auto&) { printOut(versionLine()); }},
      {"--version", false, [](auto&, auto&) { printOut(versionLine()); }},
      {"ui", false,
       [](auto&, auto&) {
         Settings s = ensureConfig();
         openUI(cockpitURL(s.bind, s.port, s.token));
       }},
      {"token", false,
       [](auto&, auto&) { printOut("TideLoom Auth Token: " + ensureConfig().token + "\n"); }},
      {"daemon", false, [](auto&, auto&) { runDaemon(); }},
      {"start", true, [](const std::string& argv0, auto&) { cmdStart(argv0); }},
      {"stop", false, [](auto&, const std::string& arg) { cmdStop(arg == "--all"); }},
      {"restart", false, [](const std::string& argv0, auto&) { cmdRestart(argv0); }},
      {"status", false, [](auto&, auto&) { cmdStatus(); }},
      {"pair", false, [](auto&, const std::string& arg) { cmdPair(arg); }},
      {"pair --broker", false,
       [](auto&, const std::string& arg) {
         // "URL PIN": the URL is the first word, the PIN (possibly absent) the rest.
         const auto space = arg.find(' ');
         cmdPairWithBroker(arg.substr(0, space),
                           space == std::string::npos ? "" : arg.substr(space + 1));
       }},
      {"relay", false, [](auto&, const std::string& arg) { cmdRelay(arg); }},
      {"unpair", false, [](auto&, auto&) { cmdUnpair(); }},
      {"service", false, [](auto&, const std::string& arg) { cmdService(arg); }},
      // Not for people: agent CLIs in TideLoom sessions run it for their hooks.
      {"hook", false, [](auto&, const std::string& arg) { std::exit(cmdHook(arg)); }},
      // Not for people: the daemon starts it where agents need a guard to end with it.
      {platform::kAgentGuardCommand, false, [](auto&, auto&) { platform::runAgentGuard(0); }},
      // Not for people either: the daemon starts one per session, which then outlives it.
      {pty::kSessionHolderCommand, false, [](auto&, auto&) { ::_exit(pty::runSessionHolder(0)); }},
  };
  return table;
}

}  // namespace

// A raw string keeps the backslashes of the drawing as they are. It starts with a line break and
// ends with an open parenthesis, which the version and the text after it close.
std::string banner() {
  return std::string(R"BANNER(
   _______   _       _           _
  |__   __| (_)     | |         | |
     | |     _    __| |   ___   | |         ___     ___    _ __ ___
     | |    | |  / _` |  / _ \  | |        / _ \   / _ \  | '_ ` _ \
     | |    | | | (_| | |  __/  | |____   | (_) | | (_) | | | | | | |
     |_|    |_|  \__,_|  \___|  |______|   \___/   \___/  |_| |_| |_|
  Native AI Coding Agent Cockpit & Daemon ()BANNER") +
         std::string(kVersion) + " Engine Edition)\n";
}

std::string helpText() {
  return std::string(
             "Usage: tide-loom [command]\n"
             "\nCommands:\n"
             "  (default)          Run standalone daemon and open Cockpit UI (100% local direct "
             "mode)\n"
             "  start              Start daemon in background\n"
             "  stop               Stop background daemon\n"
             "  stop --all         Stop background daemon and end every session\n"
             "  restart            Restart background daemon\n"
             "  status             Check daemon status and health\n"
             "  token              Display current authentication token\n"
             "  pair [PIN]         Pair with Remote Cockpit for smartphone/tablet access (") +
         TL_DEFAULT_RELAY_BROKER_URL +
         ")\n"
         "  pair --broker URL PIN Pair with a relay broker you run yourself\n"
         "  relay [on|off|status] Manage remote relay connection state\n"
         "  unpair             Disconnect remote relay and revert to 100% local direct mode\n"
         "  ui                 Open Web Cockpit in desktop browser\n"
         "  daemon             Run foreground server directly\n"
         "  service [install|uninstall|status] Run the daemon at login as a user service\n"
         "  version            Show version\n";
}

std::string versionLine() {
  return "TideLoom " + std::string(kVersion) + " (" + std::string(kOperatingSystem) + "/" +
         std::string(kArchitecture) + ")\n";
}

int run(int argc, char** argv) {
  std::string argv0 = argc > 0 ? argv[0] : "tide-loom";
  std::string word = argc > 1 ? argv[1] : "";
  // `pair --broker URL PIN` is a command of its own, with both words after the option.
  const bool brokerOption = word == "pair" && argc > 2 && std::string_view(argv[2]) == "--broker";
  if (brokerOption) word = "pair --broker";
  for (const auto& cmd : commandTable()) {
    if (cmd.name != word) continue;
    if (cmd.bannerFirst) printOut(banner());
    // A missing argument: `pair` shows its guide, `relay` its status.
    std::string arg = argc > 2 ? argv[2] : (word == "relay" ? "status" : "");
    if (brokerOption) {
      arg = argc > 3 ? argv[3] : "";
      if (argc > 4) arg += std::string(" ") + argv[4];
    }
    cmd.action(argv0, arg);
    return 0;
  }
  printOut(banner());
  defaultRun();
  return 0;
}

}  // namespace tl::cli
