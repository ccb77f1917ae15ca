// A small blocking HTTP client over libcurl, for the command line and the relay's pairing claim:
// one request, a whole-request time limit, and transport errors worded like the Go client's so
// messages read the same.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tl::cli {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};  // whole request; zero means no limit
  bool httpsOnly = false;                // refuse other schemes, also on redirects
  std::size_t maxBodyBytes = 0;          // a longer answer fails the request; zero: no cap
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Either a response (any status) or a transport error such as
// `Get "http://127.0.0.1:9/healthz": dial tcp 127.0.0.1:9: connect: connection refused`.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string error;
};

HttpResult httpDo(const HttpRequest& req);

inline HttpResult httpGet(std::string url,
                          std::vector<std::pair<std::string, std::string>> headers = {},
                          std::chrono::milliseconds timeout = std::chrono::milliseconds{0}) {
  HttpRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.timeout = timeout;
  return httpDo(req);
}

}  // namespace tl::cli
