// config.env: the line parser, the startup reader that exports the settings, and the command
// line's atomic writer.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tl::cli {

inline constexpr std::string_view kConfigHeader =
    "# TideLoom Local Daemon Configuration (Protected: chmod 600)";

// The effective local settings; the port stays text and is never parsed here.
// Where the daemon listens unless config.env says otherwise (the manual page is checked
// against these).
inline constexpr std::string_view kDefaultBind = "127.0.0.1";
inline constexpr std::string_view kDefaultPort = "9090";

struct Settings {
  std::string token;
  std::string bind;
  std::string port;
};

// Parses KEY=VALUE lines: each line trimmed, blank lines, "#" comments and lines without "="
// skipped, key and value trimmed around the first "=", no quote or export handling, the last
// occurrence of a key winning.
std::map<std::string, std::string> parseConfigLines(std::string_view content);

// $HOME/.tide-loom, or the relative ".tide-loom" without a home directory.
std::string getInstallDir();
// The config.env path inside the install directory.
std::string getTideLoomConfigPath();

// Reads config.env (creating it with a fresh token when it holds none), applies non-empty
// environment overrides of the three local keys, exports every setting into the environment
// and returns the effective local settings.
Settings ensureConfig();

// Replaces `path` with the header and one line per entry of `settings`, through a temporary
// file in `dir` and a rename. Failures are silent: the caller reports success regardless.
void atomicSaveConfig(const std::string& dir, const std::string& path,
                      const std::map<std::string, std::string>& settings);

}  // namespace tl::cli
