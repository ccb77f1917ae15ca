// Reading the daemon's settings from the environment; values that do not parse fall back to
// their defaults without a message.
#include "server/settings.h"

#include <cstdlib>

#include "core/text.h"

namespace tl {
namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty string, a difference that
// trustedProxies passes on to its readers.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

bool parseFlag(std::string_view value) {
  return toLower(std::string(value)) == "true" || value == "1";
}

DaemonSettings DaemonSettings::fromEnvironment() {
  DaemonSettings s;
  s.insecureDev = parseFlag(envValue("ALLOW_INSECURE_DEV"));
  s.authToken = trimSpace(envValue("TIDE_LOOM_AUTH_TOKEN"));
  // Depends on insecureDev having been parsed above; outside insecure mode the variable is not
  // read and the field stays empty.
  if (s.insecureDev) s.devRelayBrokerURL = trimSpace(envValue("TIDE_LOOM_DEV_RELAY_BROKER_URL"));
  s.relayBrokerURL = envValue("RELAY_BROKER_URL");
  s.relayDeviceID = trimSpace(envValue("RELAY_DEVICE_ID"));
  s.relayToken = trimSpace(envValue("RELAY_TOKEN"));
  s.relayEnabled = parseFlag(envValue("RELAY_ENABLED"));
  s.relayRevoked = parseFlag(envValue("RELAY_REVOKED"));
  s.trustedProxies = env("TRUSTED_PROXIES");
  s.bindAddress = trimSpace(envValue("TIDE_LOOM_BIND"));
  s.allowedHosts = parseNameList(envValue("TIDE_LOOM_ALLOWED_HOSTS"));
  s.anthropicApiKey = envValue("ANTHROPIC_API_KEY");
  s.extraCommands = parseNameList(envValue("TIDE_LOOM_EXTRA_COMMANDS"));
  return s;
}

std::vector<std::string> parseNameList(std::string_view value) {
  std::vector<std::string> names;
  std::string name;
  for (char c : value) {
    if (c == ',' || c == ' ' || c == '\t') {
      // Separators in a row find an empty name and add nothing: in "a, b" the comma stores "a" and
      // the space after it stores nothing. The clear() is needed because a moved-from string has
      // no specified content.
      if (!name.empty()) names.push_back(std::move(name));
      name.clear();
    } else {
      name += c;
    }
  }
  // The last name has no separator after it to store it.
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

}  // namespace tl
