// Path cleaning and routing on the daemon's real route table. Cleaning is idempotent and leaves
// no "", "." or ".." segment; a routed path is clean; a redirect's Location is a percent-encoded
// path whose HTML body cannot inject markup, and following it ends within two hops; a matched
// {param} holds no dot segment and a "/" only where the request encoded one.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/server.h"
#include "fuzz_support.h"
#include "server/router.h"

namespace {

using tl::fuzz::show;
namespace http = tl::http;

const http::Router& router() {
  static boost::asio::io_context ioc;
  static const tl::EmbeddedTree empty{nullptr, 0};
  static auto s = tl::NewServer(ioc, empty, empty);
  return s->router();
}

std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (true) {
    auto j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? s.npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// A clean path: "/" or "/seg/seg[/]" with no empty, "." or ".." segment.
bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  auto segs = pieces(p.substr(1));
  for (std::size_t i = 0; i < segs.size(); ++i) {
    bool last = i + 1 == segs.size();
    if (segs[i] == "." || segs[i] == "..") return false;
    if (segs[i].empty() && !last) return false;
  }
  return true;
}

bool containsEncodedSlash(std::string_view raw) {
  for (std::size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] == '%' && raw[i + 1] == '2' && (raw[i + 2] == 'f' || raw[i + 2] == 'F')) return true;
  }
  return false;
}

// Characters a path may carry unencoded (RFC 3986 pchar and "/"), "%" only as an escape.
bool isEncodedPath(std::string_view p) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (std::isalnum(static_cast<unsigned char>(c)) ||
        std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos) {
      continue;
    }
    if (c == '%' && i + 2 < p.size() && hex(p[i + 1]) && hex(p[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

struct Routed {
  bool redirect = false;
  std::string location;
};

Routed routeOnce(std::string_view method, std::string_view target, bool mustParse) {
  std::string text =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:9090\r\n\r\n";
  auto req = tl::fuzz::parseRequest(text);
  if (!req) {
    TL_FUZZ_CHECK(!mustParse, "redirect target refused by the parser: " + show(target));
    return {};
  }
  http::Context ctx;
  ctx.req = std::move(*req);
  auto match = router().route(ctx);
  TL_FUZZ_CHECK((match.http != nullptr) + (match.async != nullptr) + (match.ws != nullptr) == 1,
                show(target));

  if (ctx.res.result() == http::Status::moved_permanently) {
    std::string location(ctx.res[http::bhttp::field::location]);
    std::string_view path = std::string_view(location).substr(0, location.find('?'));
    TL_FUZZ_CHECK(!path.empty() && path.front() == '/', show(target) + " -> " + show(location));
    TL_FUZZ_CHECK(isEncodedPath(path), show(target) + " -> " + show(location));
    const std::string& body = ctx.res.body();
    if (!body.empty()) {
      constexpr std::string_view kOpen = "<a href=\"", kClose = "\">Moved Permanently</a>.\n\n";
      TL_FUZZ_CHECK(body.size() >= kOpen.size() + kClose.size() && body.rfind(kOpen, 0) == 0 &&
                        body.compare(body.size() - kClose.size(), kClose.size(), kClose) == 0,
                    show(body));
      std::string_view href =
          std::string_view(body).substr(kOpen.size(), body.size() - kOpen.size() - kClose.size());
      TL_FUZZ_CHECK(href.find_first_of("<>\"") == std::string_view::npos, show(body));
    }
    return {true, location};
  }

  // Served without a redirect: the path had no dot segment and no doubled slash, whatever was
  // encoded, and an encoded "/" stayed inside its segment.
  if (target.starts_with('/')) {
    auto path = http::splitPath(target.substr(0, target.find('?')));
    TL_FUZZ_CHECK(!path.changed, show(target) + " routed as " + show(ctx.path));
    for (const auto& seg : path.segments) {
      TL_FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..", show(target) + " -> " + show(seg));
    }
  }
  for (const auto& [name, value] : ctx.params) {
    TL_FUZZ_CHECK(!value.empty() && value != "." && value != "..",
                  show(target) + " {" + name + "} = " + show(value));
    if (value.find('/') != std::string::npos) {
      TL_FUZZ_CHECK(containsEncodedSlash(target), show(target) + " -> " + show(value));
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET",    "HEAD",  "POST",    "PUT",
                                                  "DELETE", "PATCH", "OPTIONS", "CONNECT"};
  std::string_view method = kMethods[data[0] % std::size(kMethods)];
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  // cleanPath alone, on any bytes.
  std::string clean = http::cleanPath(target);
  TL_FUZZ_CHECK(isClean(clean), show(target) + " -> " + show(clean));
  TL_FUZZ_CHECK(http::cleanPath(clean) == clean, show(clean));
  TL_FUZZ_CHECK(clean.size() <= target.size() + 1, show(target) + " -> " + show(clean));

  // The whole router, on what the HTTP parser accepts; redirects are followed.
  Routed r = routeOnce(method, target, false);
  for (int hop = 0; r.redirect; ++hop) {
    TL_FUZZ_CHECK(hop < 2, "redirect chain from " + show(target) + " at " + show(r.location));
    r = routeOnce(method, r.location, true);
  }
  return 0;
}
