// config.env is shared with the command line, which rewrites it without a lock; both sides
// replace it through a rename, so a reader sees a whole file and the last rename wins.
#include "relay/relay_config.h"

#include <sys/stat.h>

#include <mutex>

#include "core/config.h"
#include "core/fs.h"

namespace tl::relay {
namespace {

std::mutex configFileMu;

}  // namespace

std::map<std::string, std::string> relayConfigEntries(std::map<std::string, std::string> current,
                                                      std::string_view serverToken,
                                                      const RelayConfig& config) {
  auto token = current.find("TIDE_LOOM_AUTH_TOKEN");
  if ((token == current.end() || token->second.empty()) && !serverToken.empty()) {
    current["TIDE_LOOM_AUTH_TOKEN"] = std::string(serverToken);
  }
  if (!config.deviceID.empty() && !config.token.empty()) {
    current["RELAY_BROKER_URL"] = config.brokerURL;
    current["RELAY_DEVICE_ID"] = config.deviceID;
    current["RELAY_TOKEN"] = config.token;
    current["RELAY_ENABLED"] = config.enabled ? "true" : "false";
    if (config.revoked) {
      current["RELAY_REVOKED"] = "true";
    } else {
      current.erase("RELAY_REVOKED");
    }
  } else {
    for (const char* key :
         {"RELAY_BROKER_URL", "RELAY_DEVICE_ID", "RELAY_TOKEN", "RELAY_ENABLED", "RELAY_REVOKED"})
      current.erase(key);
  }
  return current;
}

std::optional<std::string> saveRelayConfig(std::string_view serverToken,
                                           const RelayConfig& config) {
  std::lock_guard lock(configFileMu);
  const std::string dir = cli::getInstallDir();
  const std::string path = cli::getTideLoomConfigPath();
  makeDirs(dir, 0700);
  ::chmod(dir.c_str(), 0700);
  std::map<std::string, std::string> current;
  if (auto content = readFile(path)) current = cli::parseConfigLines(*content);
  auto entries = relayConfigEntries(std::move(current), serverToken, config);
  std::string content = std::string(cli::kConfigHeader) + "\n";
  for (const auto& [key, value] : entries) content += key + "=" + value + "\n";
  if (auto err = atomicWriteFile(path, content, 0600)) return err;
  ::chmod(path.c_str(), 0600);  // a failure here leaves a file that was written whole
  return std::nullopt;
}

}  // namespace tl::relay
