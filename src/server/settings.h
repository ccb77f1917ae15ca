// The daemon's settings, read once from the process environment at start (config.env has been
// exported into it by then), so no request reads the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl {

struct DaemonSettings {
  std::string authToken;  // empty: no token configured
  bool insecureDev = false;
  // The relay's settings as written; the relay decides which broker they allow.
  std::string devRelayBrokerURL;  // TIDE_LOOM_DEV_RELAY_BROKER_URL, read in insecure mode only
  std::string relayBrokerURL;
  std::string relayDeviceID;
  std::string relayToken;
  bool relayEnabled = false;
  bool relayRevoked = false;                  // RELAY_REVOKED: the broker revoked the pairing
  std::optional<std::string> trustedProxies;  // unset: no peer is a proxy
  std::string bindAddress;                    // TIDE_LOOM_BIND: the address the daemon serves
  // TIDE_LOOM_ALLOWED_HOSTS: host names the daemon answers besides loopback and its address.
  std::vector<std::string> allowedHosts;
  std::string anthropicApiKey;  // ANTHROPIC_API_KEY: the first seed account's key, if any
  // TIDE_LOOM_EXTRA_COMMANDS: programs sessions may run besides the built-in ones.
  std::vector<std::string> extraCommands;
  // The executable whose `hook` command agent hooks run; empty: the daemon's own. Never read
  // from the environment.
  std::string hookExecutable;

  static DaemonSettings fromEnvironment();
};

// "true" in any letter case, or "1" exactly (flags are not trimmed).
bool parseFlag(std::string_view value);

// The names of a list setting: separated by commas or white space, empty ones left out.
std::vector<std::string> parseNameList(std::string_view value);

}  // namespace tl
