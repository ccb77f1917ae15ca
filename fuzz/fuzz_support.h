// Helpers shared by the fuzz targets: loud invariant checks and requests built the way the
// listener builds them, so targets only ever see what the HTTP parser lets through.
#pragma once

#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.h"

namespace tl::fuzz {

// Standard error as it was at start-up: `make fuzz` runs the targets with -close_fd_mask=2 so
// that the daemon's audit lines do not flood the output, and broken invariants must still show.
inline const int kReportFd = ::dup(2);

// A broken invariant is a finding: print what broke and abort, which libFuzzer reports as a
// crash and saves the input for.
#define TL_FUZZ_CHECK(cond, what)                                                   \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      ::dprintf(tl::fuzz::kReportFd < 0 ? 2 : tl::fuzz::kReportFd,                  \
                "invariant broken at %s:%d: %s\n  %s\n", __FILE__, __LINE__, #cond, \
                std::string(what).c_str());                                         \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Printable form of bytes for invariant messages.
inline std::string show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Parses a complete request head (and body, when Content-Length says so) with Beast's parser,
// as the listener does; nullopt when the parser refuses it.
inline std::optional<http::Request> parseRequest(std::string_view text) {
  namespace bhttp = boost::beast::http;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.header_limit(64 * 1024);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec || used != text.size() || !parser.is_done()) return std::nullopt;
  return parser.release();
}

}  // namespace tl::fuzz
