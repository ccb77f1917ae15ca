// Starting an agent program on a fresh pseudo-terminal: the allow-listed environment and the
// fork/exec itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/text.h"
#include "pty/agent_profile.h"

namespace tl::pty {

// The only variables of the daemon's environment an agent program receives.
inline constexpr std::array<std::string_view, 14> allowedEnvKeys = {
    "PATH",     "HOME", "USER",      "LOGNAME", "SHELL",  "LANG",     "LC_ALL",
    "LC_CTYPE", "TERM", "COLORTERM", "EDITOR",  "TMPDIR", "HOSTNAME", "PWD"};

// What agent CLIs need besides: proxies, certificate authorities, and their own settings.
inline constexpr std::array<std::string_view, 11> agentToolEnvKeys = {
    "HTTP_PROXY",          "HTTPS_PROXY",   "NO_PROXY",    "ALL_PROXY",
    "http_proxy",          "https_proxy",   "no_proxy",    "all_proxy",
    "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "SSL_CERT_DIR"};
inline constexpr std::array<std::string_view, 2> agentToolEnvPrefixes = {"ANTHROPIC_", "CLAUDE_"};
// Names the user adds in config.env (TIDE_LOOM_AGENT_ENV=NAME,NAME); the daemon's own secrets
// (TIDE_LOOM_*, RELAY_*) are never passed, listed or not.
inline constexpr std::string_view kAgentEnvSetting = "TIDE_LOOM_AGENT_ENV";

// The agent's environment from `envp` (NAME=value entries, null-terminated): allow-listed
// entries in order, then TERM and COLORTERM forced and HOME passed again; the last
// occurrence of a name wins.
// `profile` adds the variables its program needs (OPENAI_* for Codex, GEMINI_API_KEY, ...).
std::vector<std::string> agentEnvironment(const char* const* envp);
std::vector<std::string> agentEnvironment(const char* const* envp, const AgentProfile& profile);

struct SpawnRequest {
  std::string path;               // executable
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;
  std::string cwd;  // empty: the daemon's working directory
  int cwdFd = -1;   // an open directory to start in (wins over `cwd`): see directory_beneath.h
  std::uint16_t cols = 0, rows = 0;
};

struct Spawned {
  int pid = 0;
  int masterFd = -1;  // non-blocking, close-on-exec
  std::optional<std::string> error;
};

// Starts the program as the leader of a new terminal session whose controlling terminal and
// standard streams are the slave side; the caller keeps only the master side.
Spawned spawnOnPty(const SpawnRequest& req);

}  // namespace tl::pty
