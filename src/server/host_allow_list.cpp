// Host names: loopback, the bound address, listed names; origins must also match Host.
#include "server/host_allow_list.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "core/text.h"
#include "server/origin_rules.h"

namespace tl::http {
namespace {

// Both configured names and request hosts pass through here, so plain string equality is enough
// later. "[::1]" becomes "::1", "Example.com." becomes "example.com", and "." becomes empty.
std::string normalName(std::string name) {
  name = toLower(std::move(name));
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

bool isAddress(const std::string& name, bool& loopback) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(name, ec);
  if (ec) return false;
  loopback =
      a.is_loopback() ||
      (a.is_v6() && a.to_v6().is_v4_mapped() &&
       boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback());
  return true;
}

}  // namespace

HostAllowList::HostAllowList(std::string bindAddress, std::vector<std::string> extraNames)
    : bind_(normalName(std::move(bindAddress))) {
  // Compared after normalising, so "[::]" counts too. The flag widens only the check of addresses,
  // not of names.
  wildcard_ = bind_.empty() || bind_ == "0.0.0.0" || bind_ == "::";
  for (auto& n : extraNames) {
    auto name = normalName(std::move(n));
    if (!name.empty()) extra_.push_back(std::move(name));
  }
}

std::string HostAllowList::hostName(std::string_view hostHeader) {
  std::string_view h = trimView(hostHeader);
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    // The brackets stay on for normalName to strip; whatever follows ']' (the port) is dropped.
    return normalName(
        std::string(h.substr(0, close == std::string_view::npos ? h.size() : close + 1)));
  }
  // Without a colon rfind gives npos and the whole value is kept; ":8080" yields an empty name,
  // which allowsName refuses.
  return normalName(std::string(h.substr(0, h.rfind(':'))));
}

bool HostAllowList::allowsName(const std::string& name) const {
  // Must come first: bind_ may be empty, and an empty name would then equal it.
  if (name.empty()) return false;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  bool loopback = false;
  // For an address the answer is final here; extra_ is not consulted.
  if (isAddress(name, loopback)) return loopback || wildcard_ || name == bind_;
  if (name == bind_) return true;
  for (const auto& e : extra_) {
    if (e == name) return true;
  }
  return false;
}

bool HostAllowList::allowsHost(std::string_view hostHeader) const {
  if (trimView(hostHeader).empty()) return true;
  return allowsName(hostName(hostHeader));
}

bool HostAllowList::allowsOrigin(std::string_view origin, std::string_view hostHeader) const {
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url || !url->has_authority()) return false;
  // encoded_host keeps the brackets of an IPv6 host, which normalName removes.
  if (!allowsName(normalName(std::string(url->encoded_host())))) return false;
  return sameOrigin(origin, hostHeader);
}

}  // namespace tl::http
