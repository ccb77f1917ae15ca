// The Host names the daemon answers: a page on another name that rebinds its DNS entry to
// 127.0.0.1 reaches the daemon with its own name in Host and Origin, and is refused by both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tl::http {

class HostAllowList {
 public:
  // Loopback names and addresses always; `bindAddress` (the address the daemon listens on);
  // every IP address when it listens on all of them (an address cannot be rebound, and a
  // client on the network names the machine by one); and the names in `extraNames`.
  HostAllowList(std::string bindAddress, std::vector<std::string> extraNames);

  // Whether a Host header value ("name", "name:port", "[v6]:port") names this daemon. A
  // request without Host (HTTP/1.0 tools) is no browser's and is answered.
  bool allowsHost(std::string_view hostHeader) const;
  // Whether `origin` (a URL) names an allowed host and the same host and port as `hostHeader`.
  bool allowsOrigin(std::string_view origin, std::string_view hostHeader) const;

  // The host part of a Host value, lower-case, without brackets, port or a final dot.
  static std::string hostName(std::string_view hostHeader);

 private:
  bool allowsName(const std::string& name) const;

  std::string bind_;
  bool wildcard_ = false;
  std::vector<std::string> extra_;
};

}  // namespace tl::http
