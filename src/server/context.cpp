// Accessors of a request: headers, query parameters and cookies as Go's net/http reads them.
#include <boost/url/parse_query.hpp>

#include "server/http_types.h"

namespace tl::http {

std::string Context::remoteHost() const {
  std::string_view a = remoteAddr;
  if (!a.empty() && a.front() == '[') {
    // Brackets mark an IPv6 host whose own colons must not be taken for the port separator:
    // "[::1]:8080" gives "::1".
    auto close = a.find(']');
    if (close != std::string_view::npos) return std::string(a.substr(1, close - 1));
  }
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos || a.find(':') != colon) return std::string(a);
  return std::string(a.substr(0, colon));
}

std::string Context::header(std::string_view name) const {
  auto it = req.find(name);
  // A missing header and an empty one look the same to the caller.
  if (it == req.end()) return {};
  return std::string(it->value());
}

std::string Context::query(std::string_view name) const {
  auto params = boost::urls::parse_query(rawQuery);
  // One malformed escape makes the whole query unreadable, so every name then comes back empty.
  if (!params) return {};
  for (auto p : *params) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;  // "+" is a blank in query strings
    if (p.key.decode(opts) == name) return p.has_value ? p.value.decode(opts) : std::string();
  }
  return {};
}

std::optional<std::string> Context::cookie(std::string_view name) const {
  // Beast keeps fields of equal name adjacent, so stepping on covers repeated Cookie headers.
  for (auto it = req.find(bhttp::field::cookie);
       it != req.end() && it->name() == bhttp::field::cookie; ++it) {
    std::string_view line = it->value();
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = line.substr(0, semi);
      // Advances before the checks below, so their `continue` cannot loop on the same part.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      // Only the first "=" splits: "a=b=c" has the value "b=c".
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace tl::http
