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

std::string chooseRelayBrokerURL(std::string_view configured, bool insecureDev) {
  std::string candidate = trimSpace(configured);
  auto defaultUrl = boost::urls::parse_absolute_uri(kDefaultRelayBrokerURL);
  auto url = boost::urls::parse_absolute_uri(candidate);
  if (candidate.empty() || !url || !defaultUrl) return std::string(kDefaultRelayBrokerURL);
  if (toLower(std::string(url->scheme())) != "https") return std::string(kDefaultRelayBrokerURL);
  std::string host(url->encoded_host_and_port());
  if (host == defaultUrl->encoded_host_and_port()) return candidate;
  if (insecureDev && (host == "localhost:8080" || host == "127.0.0.1:8080")) return candidate;
  return std::string(kDefaultRelayBrokerURL);
}

DaemonSettings DaemonSettings::fromEnvironment() {
  DaemonSettings s;
  s.insecureDev = parseFlag(envValue("ALLOW_INSECURE_DEV"));
  s.authToken = trimSpace(envValue("TIDE_LOOM_AUTH_TOKEN"));
  s.relayBrokerURL = chooseRelayBrokerURL(envValue("RELAY_BROKER_URL"), s.insecureDev);
  s.relayDeviceID = trimSpace(envValue("RELAY_DEVICE_ID"));
  s.relayToken = trimSpace(envValue("RELAY_TOKEN"));
  s.relayEnabled = parseFlag(envValue("RELAY_ENABLED"));
  s.trustedProxies = env("TRUSTED_PROXIES");
  s.anthropicApiKey = envValue("ANTHROPIC_API_KEY");
  return s;
}

}  // namespace tl
