// The daemon's writer of the relay keys in config.env: read, change the four relay keys, and
// replace the file whole, one rewrite at a time within the process.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tl::relay {

// What every status says of a pairing the broker revoked.
inline constexpr std::string_view kRevokedByBroker = "revoked by the broker";

struct RelayConfig {
  std::string brokerURL;
  std::string deviceID;
  std::string token;
  bool enabled = false;
  // The broker revoked this pairing (close code 4003): kept with it until the next pairing, so
  // every status can say why the relay is off.
  bool revoked = false;
};

// Sets RELAY_BROKER_URL, RELAY_DEVICE_ID, RELAY_TOKEN and RELAY_ENABLED (and RELAY_REVOKED when
// revoked) when the device id and the token are both non-empty, otherwise removes them all; every
// other key stays (trimmed, without comments and blank lines). A missing TIDE_LOOM_AUTH_TOKEN is
// filled in from `serverToken`. Returns the first failure, or nullopt.
std::optional<std::string> saveRelayConfig(std::string_view serverToken, const RelayConfig& config);

// The new content for a file that held `current`: the pure part of the rewrite.
std::map<std::string, std::string> relayConfigEntries(std::map<std::string, std::string> current,
                                                      std::string_view serverToken,
                                                      const RelayConfig& config);

}  // namespace tl::relay
