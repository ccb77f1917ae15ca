// The startup reader creates config.env on first use; both writers replace it whole so a reader
// never sees half a file.
#include "core/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/fs.h"
#include "core/random.h"
#include "core/text.h"

namespace tl::cli {

std::map<std::string, std::string> parseConfigLines(std::string_view content) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    auto line = trimView(content.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(trimView(line.substr(0, eq)))] = std::string(trimView(line.substr(eq + 1)));
  }
  return out;
}

std::string getInstallDir() {
  return stateDir();
}

std::string getTideLoomConfigPath() {
  return getInstallDir() + "/config.env";
}

Settings ensureConfig() {
  std::string dir = getInstallDir();
  makeDirs(dir, 0755);
  std::string path = getTideLoomConfigPath();

  Settings s{"", std::string(kDefaultBind), std::string(kDefaultPort)};
  if (auto content = readFile(path)) {
    for (const auto& [key, value] : parseConfigLines(*content)) {
      if (key == "TIDE_LOOM_AUTH_TOKEN") {
        s.token = value;
      } else if (key == "TIDE_LOOM_BIND") {
        s.bind = value;
      } else if (key == "TIDE_LOOM_PORT") {
        s.port = value;
      } else if (key == "RELAY_BROKER_URL" || key == "RELAY_DEVICE_ID" || key == "RELAY_TOKEN" ||
                 key == "RELAY_ENABLED" || key == "RELAY_REVOKED") {
        ::setenv(key.c_str(), value.c_str(), 1);
      } else if (key == "TIDE_LOOM_AGENT_ENV" || key == "TIDE_LOOM_EXTRA_COMMANDS" ||
                 key == "TIDE_LOOM_ALLOWED_HOSTS") {
        // The user's agent settings; a value in the environment wins over the file.
        ::setenv(key.c_str(), value.c_str(), 0);
      }
    }
  }

  if (s.token.empty()) {
    // Only the local keys are written back; relay keys read above stay exported for this run.
    s.token = randomHex(32);
    std::string content = std::string(kConfigHeader) + "\n" + "TIDE_LOOM_AUTH_TOKEN=" + s.token +
                          "\n" + "TIDE_LOOM_BIND=" + s.bind + "\n" + "TIDE_LOOM_PORT=" + s.port +
                          "\n";
    (void)atomicWriteFile(path, content, 0600);
  }

  struct Override {
    const char* name;
    std::string* value;
  };
  for (auto [name, value] :
       {Override{"TIDE_LOOM_AUTH_TOKEN", &s.token}, Override{"TIDE_LOOM_BIND", &s.bind},
        Override{"TIDE_LOOM_PORT", &s.port}}) {
    if (auto env = envValue(name); !env.empty()) *value = env;
    ::setenv(name, value->c_str(), 1);
  }
  return s;
}

void atomicSaveConfig(const std::string& dir, const std::string& path,
                      const std::map<std::string, std::string>& settings) {
  makeDirs(dir, 0700);
  ::chmod(dir.c_str(), 0700);
  std::string content = std::string(kConfigHeader) + "\n";
  for (const auto& [key, value] : settings) content += key + "=" + value + "\n";
  // The temporary file is "config.env.tmp.<random>" beside the target and is gone afterwards.
  if (!atomicWriteFile(path, content, 0600)) ::chmod(path.c_str(), 0600);
}

}  // namespace tl::cli
