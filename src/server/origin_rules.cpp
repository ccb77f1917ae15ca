// Which peers' forwarding headers are believed, and which origins count as this host.
#include "server/origin_rules.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>

#include "core/text.h"

namespace tl::http {
namespace ip = boost::asio::ip;

namespace {

std::optional<ip::address> parseAddress(std::string_view s) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  }
  return a;
}

// The peer's address family picks the parser, so a range of the other family, or a malformed one,
// fails to parse and simply does not match.
bool cidrContains(std::string_view cidr, const ip::address& a) {
  boost::system::error_code ec;
  if (a.is_v4()) {
    auto net = ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    auto mask = net.netmask().to_uint();
    return (a.to_v4().to_uint() & mask) == (net.network().to_uint() & mask);
  }
  auto net = ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  auto bytes = a.to_v6().to_bytes();
  auto netBytes = net.network().to_bytes();
  unsigned bits = net.prefix_length();
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    // A /20 prefix compares two whole bytes, then takes the remaining 4 bits of the third with
    // mask 0xF0; a /0 prefix compares nothing and matches.
    unsigned char m = static_cast<unsigned char>(0xFF << (8 - take));
    if ((bytes[i] & m) != (netBytes[i] & m)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

bool isTrustedProxy(std::string_view address, const std::optional<std::string>& configured) {
  // Any local program can connect from loopback and write any forwarding header it likes, so
  // no peer is a proxy unless the user listed it.
  if (!configured || address.empty() || address == "unknown") return false;
  auto a = parseAddress(address);
  if (!a) return false;
  std::string_view list = *configured;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string::npos) {
      if (cidrContains(entry, *a)) return true;
    } else if (entry == address) {
      return true;
    }
  }
  return false;
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  // An origin that is no absolute URI, such as "null", never matches.
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || !url->has_authority()) return false;
  std::string scheme = toLower(std::string(url->scheme()));
  std::string defaultPort = scheme == "https" || scheme == "wss" ? "443" : "80";
  auto normal = [&](std::string h, std::string port) {
    h = toLower(std::move(h));
    if (port.empty() || port == defaultPort) return h;
    return h + ":" + port;
  };
  std::string oHost = std::string(url->encoded_host());
  std::string oPort = std::string(url->port());
  std::string hHost, hPort;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay, as they do in the origin's host: "[::1]:8080" splits into "[::1]" and
    // "8080".
    hHost = std::string(host.substr(0, close + 1));
    if (close + 1 < host.size() && host[close + 1] == ':') hPort = host.substr(close + 2);
  } else {
    auto colon = host.rfind(':');
    hHost = std::string(host.substr(0, colon));
    if (colon != std::string_view::npos) hPort = host.substr(colon + 1);
  }
  return normal(oHost, oPort) == normal(hHost, hPort);
}

}  // namespace tl::http
