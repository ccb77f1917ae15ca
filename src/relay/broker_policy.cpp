#include "relay/broker_policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "core/config.h"
#include "core/fs.h"
#include "core/text.h"

namespace tl::relay {

std::string defaultRelayBrokerURL(bool insecureDev, std::string_view devOverride) {
  if (insecureDev && !trimSpace(devOverride).empty()) return trimSpace(devOverride);
  return std::string(kDefaultRelayBrokerURL);
}

namespace {

// Owned by this user and writable by nobody else: what another local user could have written
// must not choose where the relay connects.
bool ownedByUserAlone(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::getuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string userRelayBrokerHost() {
  const std::string path = cli::getTideLoomConfigPath();
  if (!ownedByUserAlone(cli::getInstallDir()) || !ownedByUserAlone(path)) return "";
  auto content = readFile(path);
  if (!content) return "";
  auto entries = cli::parseConfigLines(*content);
  auto it = entries.find(std::string(kRelayBrokerHostKey));
  if (it == entries.end()) return "";
  // The host as an https URL would carry it; anything else (a path, a user part) is ignored.
  const std::string host = toLower(trimSpace(it->second));
  return relayBrokerHostOf("https://" + host) == host ? host : "";
}

std::string relayBrokerHostOf(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || toLower(std::string(parsed->scheme())) != "https" || parsed->has_userinfo()) {
    return "";
  }
  const std::string path(parsed->encoded_path());
  if (!path.empty() && path != "/") return "";
  if (parsed->has_query() || parsed->has_fragment()) return "";
  return toLower(std::string(parsed->encoded_host_and_port()));
}

bool relayBrokerAllowed(std::string_view url, bool insecureDev, std::string_view defaultURL,
                        std::string_view userHost) {
  auto defaultUrl = boost::urls::parse_absolute_uri(defaultURL);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (url.empty() || !parsed || !defaultUrl) return false;
  if (toLower(std::string(parsed->scheme())) != "https") return false;
  std::string host(parsed->encoded_host_and_port());
  if (host == defaultUrl->encoded_host_and_port()) return true;
  if (!userHost.empty() && toLower(host) == userHost) return true;
  return insecureDev && (host == "localhost:8080" || host == "127.0.0.1:8080");
}

std::string chooseRelayBrokerURL(std::string_view configured, bool insecureDev,
                                 std::string_view defaultURL, std::string_view userHost) {
  std::string candidate = trimSpace(configured);
  if (relayBrokerAllowed(candidate, insecureDev, defaultURL, userHost)) return candidate;
  return std::string(defaultURL);
}

}  // namespace tl::relay
