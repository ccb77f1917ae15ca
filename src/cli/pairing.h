// The pairing and relay commands: `pair [PIN]`, `unpair`, `relay [on|off|status]`. Through a
// running daemon's relay API when there is one, otherwise on config.env directly.
#pragma once

#include <chrono>
#include <string>

namespace tl::cli {

void cmdPair(const std::string& pin);
// `pair --broker URL PIN`: names a self-hosted broker's host in config.env (the daemon then
// accepts it), then pairs with that broker.
void cmdPairWithBroker(const std::string& url, const std::string& pin);
void cmdUnpair();
void cmdRelay(const std::string& sub);

struct DaemonReply {
  bool ok = false;  // an HTTP answer arrived
  long status = 0;
  std::string body;
};
// One request to the local daemon with the access token, a JSON content type and the daemon's
// own address as Origin, limited to 5 seconds.
DaemonReply sendDaemonRequest(const std::string& method, const std::string& path,
                              const std::string& body);

}  // namespace tl::cli
