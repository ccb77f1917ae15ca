// The daemon's settings, read once from the process environment at start (config.env has been
// exported into it by then), so no request reads the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"

namespace tl {

inline constexpr std::string_view kDefaultRelayBrokerURL = TL_DEFAULT_RELAY_BROKER_URL;

struct DaemonSettings {
  std::string authToken;  // empty: no token configured
  bool insecureDev = false;
  // The broker pairing and the guides name: the build's default, or the development override.
  std::string defaultRelayBrokerURL = std::string(kDefaultRelayBrokerURL);
  std::string relayBrokerURL;
  std::string relayDeviceID;
  std::string relayToken;
  bool relayEnabled = false;
  std::optional<std::string> trustedProxies;  // unset: loopback and private addresses
  std::string anthropicApiKey;  // ANTHROPIC_API_KEY: the first seed account's key, if any
  // TIDE_LOOM_EXTRA_COMMANDS: programs sessions may run besides the built-in ones.
  std::vector<std::string> extraCommands;

  static DaemonSettings fromEnvironment();
};

// The default relay broker URL of this process: the build's constant, or, only when insecure
// development is switched on (ALLOW_INSECURE_DEV), a non-empty TIDE_LOOM_DEV_RELAY_BROKER_URL,
// so a broker on the developer's own machine can stand in for the real service.
std::string defaultRelayBrokerURL(bool insecureDev);

// Whether the daemon may talk to the broker at `url`: https, and the default broker's host and
// port exactly as written (or, in insecure mode, localhost:8080 / 127.0.0.1:8080).
bool relayBrokerAllowed(std::string_view url, bool insecureDev, std::string_view defaultURL);

// The relay broker URL the daemon talks to: `configured` when it is an https URL of the default
// broker's host (or, in insecure mode, of localhost:8080 / 127.0.0.1:8080), else the default.
std::string chooseRelayBrokerURL(std::string_view configured, bool insecureDev,
                                 std::string_view defaultURL = kDefaultRelayBrokerURL);

// "true" in any letter case, or "1" exactly (flags are not trimmed).
bool parseFlag(std::string_view value);

// The names of a list setting: separated by commas or white space, empty ones left out.
std::vector<std::string> parseNameList(std::string_view value);

}  // namespace tl
