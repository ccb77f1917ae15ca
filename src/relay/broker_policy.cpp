/*
 * Picks the relay broker and checks addresses for it. A configured address is trimmed and kept
 * only if the check admits it; otherwise the caller's default is returned. The functions keep no
 * state: the mode and the default come in as arguments.
 */
#include "relay/broker_policy.h"

#include <boost/url/parse.hpp>

#include "core/text.h"

namespace tl::relay {

std::string defaultRelayBrokerURL(bool insecureDev, std::string_view devOverride) {
  if (insecureDev && !trimSpace(devOverride).empty()) return trimSpace(devOverride);
  return std::string(kDefaultRelayBrokerURL);
}

bool relayBrokerAllowed(std::string_view url, bool insecureDev, std::string_view defaultURL) {
  auto defaultUrl = boost::urls::parse_absolute_uri(defaultURL);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (url.empty() || !parsed || !defaultUrl) return false;
  if (toLower(std::string(parsed->scheme())) != "https") return false;
  // Host and port are compared as text, so "host:443" does not match "host".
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

}  // namespace tl::relay
