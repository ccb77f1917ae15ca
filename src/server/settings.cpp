// Reading the daemon's settings from the environment; values that do not parse fall back to
// their defaults without a message.
#include "server/settings.h"

#include <boost/url/parse.hpp>
#include <cstdlib>

#include "core/text.h"

namespace tl {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

bool parseFlag(std::string_view value) {
  return toLower(std::string(value)) == "true" || value == "1";
}

std::string defaultRelayBrokerURL(bool insecureDev) {
  if (insecureDev) {
    if (auto dev = trimSpace(envValue("TIDE_LOOM_DEV_RELAY_BROKER_URL")); !dev.empty()) return dev;
  }
  return std::string(kDefaultRelayBrokerURL);
}

bool relayBrokerAllowed(std::string_view url, bool insecureDev, std::string_view defaultURL) {
  auto defaultUrl = boost::urls::parse_absolute_uri(defaultURL);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (url.empty() || !parsed || !defaultUrl) return false;
  if (toLower(std::string(parsed->scheme())) != "https") return false;
  std::string host(parsed->encoded_host_and_port());
  if (host == defaultUrl->encoded_host_and_port()) return true;
  return insecureDev && (host == "localhost:8080" || host == "127.0.0.1:8080");
}

std::string chooseRelayBrokerURL(std::string_view configured, bool insecureDev,
                                 std::string_view defaultURL) {
  std::string candidate = trimSpace(configured);
  if (relayBrokerAllowed(candidate, insecureDev, defaultURL)) return candidate;
  return std::string(defaultURL);
}

DaemonSettings DaemonSettings::fromEnvironment() {
  DaemonSettings s;
  s.insecureDev = parseFlag(envValue("ALLOW_INSECURE_DEV"));
  s.authToken = trimSpace(envValue("TIDE_LOOM_AUTH_TOKEN"));
  s.defaultRelayBrokerURL = tl::defaultRelayBrokerURL(s.insecureDev);
  s.relayBrokerURL =
      chooseRelayBrokerURL(envValue("RELAY_BROKER_URL"), s.insecureDev, s.defaultRelayBrokerURL);
  s.relayDeviceID = trimSpace(envValue("RELAY_DEVICE_ID"));
  s.relayToken = trimSpace(envValue("RELAY_TOKEN"));
  s.relayEnabled = parseFlag(envValue("RELAY_ENABLED"));
  s.trustedProxies = env("TRUSTED_PROXIES");
  s.anthropicApiKey = envValue("ANTHROPIC_API_KEY");
  s.extraCommands = parseNameList(envValue("TIDE_LOOM_EXTRA_COMMANDS"));
  return s;
}

std::vector<std::string> parseNameList(std::string_view value) {
  std::vector<std::string> names;
  std::string name;
  for (char c : value) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!name.empty()) names.push_back(std::move(name));
      name.clear();
    } else {
      name += c;
    }
  }
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

}  // namespace tl
