// libcurl does the transfer; this file only sets it up and translates its failures into the
// wording users see from the other TideLoom tools.
#include "core/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/curl_api.h"

namespace tl::cli {
namespace {

// What appendBody carries from one chunk to the next. A `limit` of 0 means no cap; `overflow` lets
// httpDo tell its own stop from other transfer errors.
struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool overflow = false;
};

// libcurl calls this for each chunk of the body. The size is checked before appending, so the body
// never passes the limit: with a limit of 10 and 8 bytes held, a chunk of 3 ends the transfer and
// the 8 stay.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (sink->limit != 0 && sink->body.size() + size * count > sink->limit) {
    sink->overflow = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->body.append(data, size * count);
  return size * count;
}

// Turns the system's "Connection refused" into the "connection refused" that Go prints. The cast
// is needed because tolower is undefined for negative char values.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 80 give
// "[::1]:80". A null `ip` counts as empty.
std::string hostPort(const char* ip, long port) {
  std::string host = ip ? ip : "";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

struct UrlTarget {
  std::string host;
  std::string port;
};

// Splits the URL with libcurl's own parser, so host and port match what the transfer used. A URL
// it rejects leaves both fields empty.
UrlTarget urlTarget(const CurlApi* api, const std::string& url) {
  UrlTarget t;
  if (CURLU* u = api->url()) {
    if (api->url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      char* part = nullptr;
      if (api->url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) t.host = part;
      api->free(part);
      // Cleared so that a failed port lookup does not free the host string again.
      part = nullptr;
      // CURLU_DEFAULT_PORT supplies the scheme's port when the URL names none, such as 443 for
      // https.
      if (api->url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) t.port = part;
      api->free(part);
    }
    api->url_cleanup(u);
  }
  // "[::1]" becomes "::1", the form getaddrinfo takes; hostPort puts the brackets back.
  if (t.host.size() > 1 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  return t;
}

// The address a failed dial went to: libcurl does not report it, so resolve the URL's host the
// way the connection did and take the first answer.
std::string dialAddress(const CurlApi* api, const std::string& url) {
  UrlTarget t = urlTarget(api, url);
  // The host's name stands in for the address when it cannot be resolved.
  std::string ip = t.host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(t.host.c_str(), nullptr, &hints, &found) == 0 && found) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* addr =
        found->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
            : &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    if (::inet_ntop(found->ai_family, addr, buf, sizeof buf)) ip = buf;
    ::freeaddrinfo(found);
  }
  long port = std::strtol(t.port.c_str(), nullptr, 10);
  return hostPort(ip.c_str(), port);
}

// "Get", "Post", ...: the method as the Go client prefixes its errors.
std::string methodWord(const std::string& method) {
  // "DELETE" becomes "Delete"; an empty method stays empty.
  std::string w;
  for (char c : method) w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

// Words a failed transfer like the Go client. It must run while the easy handle is alive, because
// the address strings from easy_getinfo belong to that handle.
std::string transportError(const CurlApi* api, CURL* curl, CURLcode code, const std::string& url,
                           const char* errbuf) {
  long osErrno = 0;
  char* remoteIp = nullptr;
  long remotePort = 0;
  char* localIp = nullptr;
  long localPort = 0;
  api->easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  api->easy_getinfo(curl, CURLINFO_PRIMARY_IP, &remoteIp);
  api->easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &remotePort);
  api->easy_getinfo(curl, CURLINFO_LOCAL_IP, &localIp);
  api->easy_getinfo(curl, CURLINFO_LOCAL_PORT, &localPort);
  std::string sys = osErrno ? lowerFirst(std::strerror(static_cast<int>(osErrno))) : "";
  // The error buffer is more specific than the generic text for the code, but libcurl does not
  // fill it for every failure.
  std::string detail = *errbuf ? lowerFirst(errbuf) : api->easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (!sys.empty()) {
        // The connection's own address is preferred; dialAddress does a fresh lookup, used only
        // when libcurl reports none.
        std::string addr =
            remoteIp && *remoteIp ? hostPort(remoteIp, remotePort) : dialAddress(api, url);
        return "dial tcp " + addr + ": connect: " + sys;
      }
      return "dial tcp: " + detail;
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + urlTarget(api, url).host + ": no such host";
    case CURLE_OPERATION_TIMEDOUT:
      // The same wording is used whichever phase of the request ran out of time.
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // The addresses are worth showing only with a system error; without one, libcurl's own text
      // says more.
      if (!sys.empty()) {
        const char* op = code == CURLE_RECV_ERROR ? "read" : "write";
        return std::string(op) + " tcp " + hostPort(localIp, localPort) + "->" +
               hostPort(remoteIp, remotePort) + ": " + op + ": " + sys;
      }
      return detail;
    default:
      return detail;
  }
}

// Loopback never goes through a proxy, whatever the environment names.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      // libcurl treats "*" as a wildcard only when it is the whole value, so it must not be joined
      // to the list.
      if (std::strcmp(v, "*") == 0) return "*";
      return list + "," + v;
    }
  }
  return list;
}

}  // namespace

HttpResult httpDo(const HttpRequest& req) {
  HttpResult result;
  const CurlApi* api = curlApi(result.error);
  if (!api) return result;
  // The deleters come from the loaded table, since libcurl is not linked in directly. They release
  // the handle and the header list on every return path.
  std::unique_ptr<CURL, decltype(api->easy_cleanup)> curl(api->easy_init(), api->easy_cleanup);
  if (!curl) {
    result.error = methodWord(req.method) + " \"" + req.url + "\": cannot create HTTP client";
    return result;
  }
  struct curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    headers = api->slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl keeps a pointer to this list instead of copying it, so it has to live until
  // easy_perform returns.
  std::unique_ptr<curl_slist, decltype(api->slist_free_all)> headerGuard(headers,
                                                                         api->slist_free_all);
  std::string noProxy = noProxyList();
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink;
  sink.limit = req.maxBodyBytes;
  CURL* h = curl.get();
  api->easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // This changes only the method's name in the request; the branches below decide whether a body
  // is sent.
  api->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET") {
    api->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    // The body is not copied, so `req` must stay unchanged during the transfer. The explicit size
    // lets it contain zero bytes, and makes an empty POST or PUT announce a length of 0.
    api->easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  api->easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  api->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  api->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  api->easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  // Both options are needed: the first covers the original URL, the second stops a redirect from
  // https to http.
  if (req.httpsOnly) {
    api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    api->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  // The trust store the rest of the system uses: OpenSSL's default, which these variables move.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    api->easy_setopt(h, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    api->easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  if (req.timeout.count() > 0) {
    api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  CURLcode code = api->easy_perform(h);
  // Checked before the general case, which would report appendBody's stop as a mere write error.
  if (code != CURLE_OK && sink.overflow) {
    result.error = methodWord(req.method) + " \"" + req.url + "\": answer larger than " +
                   std::to_string(req.maxBodyBytes) + " bytes";
    return result;
  }
  if (code != CURLE_OK) {
    result.error = methodWord(req.method) + " \"" + req.url +
                   "\": " + transportError(api, h, code, req.url, errbuf);
    return result;
  }
  // A status such as 404 or 500 is still a response, and `error` stays empty. After redirects this
  // is the last answer's status.
  HttpResponse res;
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &res.status);
  res.body = std::move(sink.body);
  result.response = std::move(res);
  return result;
}

}  // namespace tl::cli
