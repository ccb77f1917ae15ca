// Helpers shared by the API tests: JSON bodies, session creation, bounded polling of session
// records, event sockets, and a program that records the raw bytes typed into its terminal.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "server/events.h"
#include "support/log_messages.h"
#include "support/server_fixture.h"
#include "support/wait_until.h"

namespace tl::test {

using namespace std::chrono_literals;

inline std::string jsonText(const boost::json::value& v) {
  return boost::json::serialize(v);
}

inline boost::json::value parseJson(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << "not JSON: " << text;
  return ec ? boost::json::value() : v;
}

inline std::string str(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto* p = v.as_object().if_contains(key);
  return p && p->is_string() ? std::string(p->as_string()) : std::string();
}

// Keys of a JSON object in the order they were written.
inline std::vector<std::string> keysOf(const boost::json::value& v) {
  std::vector<std::string> keys;
  if (v.is_object()) {
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  }
  return keys;
}

inline std::string physicalCwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

inline bool pathExists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Where a session without a usable working directory lands while the projects directory is a
// temporary folder: "/projects" when the machine has it, else the daemon's own directory.
inline std::string fallbackCwd() {
  return pathExists("/projects") ? "/projects" : physicalCwd();
}

// Printable form of raw bytes for failure messages.
inline std::string visible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A server fixture with helpers for sessions and event sockets.
class ApiFixture : public ServerFixture {
 protected:
  // The daemon's relay pointed at a broker on this machine whose certificate the test authority
  // `caFile` signed: development mode with that broker as the default, nothing inherited.
  void useLocalBroker(const std::string& url, const std::string& caFile) {
    setEnv("ALLOW_INSECURE_DEV", "true");
    setEnv("TIDE_LOOM_DEV_RELAY_BROKER_URL", url.c_str());
    setEnv("SSL_CERT_FILE", caFile.c_str());
    for (const char* key : {"RELAY_BROKER_URL", "RELAY_DEVICE_ID", "RELAY_TOKEN", "RELAY_ENABLED",
                            "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
      setEnv(key, nullptr);
  }

  // A relay route called as the Cockpit calls it: token, JSON body, a local origin.
  HttpResult relayCall(const std::string& method, const std::string& path,
                       const std::string& body = "{}") {
    Headers h = bearer();
    h.emplace_back("Content-Type", "application/json");
    h.emplace_back("Origin", "http://127.0.0.1:" + std::to_string(port));
    return httpRequest(port, method, path, method == "GET" ? std::string() : body, h);
  }

  // POSTs `body` to /api/sessions and returns the new session's ID ("" on failure).
  std::string startSession(const boost::json::value& body) {
    auto res = authed("POST", "/api/sessions", jsonText(body));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.status == 200 ? str(parseJson(res.body), "id") : std::string();
  }

  // A session running `script` under sh, with extra positional parameters.
  std::string startShell(const std::string& script, std::vector<std::string> params = {}) {
    boost::json::array args{"-c", script};
    for (auto& p : params) args.emplace_back(p);
    return startSession({{"command", "sh"}, {"args", args}});
  }

  // The session's current record, or null when it is not registered.
  boost::json::value info(const std::string& id) {
    auto res = authed("GET", "/api/sessions/" + id);
    if (res.status != 200) return nullptr;
    return parseJson(res.body);
  }

  // Waits until the session's output snippet satisfies `pred`; returns the last snippet seen.
  std::string waitForSnippet(const std::string& id,
                             const std::function<bool(const std::string&)>& pred,
                             std::chrono::milliseconds timeout = 10s) {
    std::string snippet;
    bool ok = waitUntil(
        [&] {
          snippet = str(info(id), "last_output_snippet");
          return pred(snippet);
        },
        timeout);
    EXPECT_TRUE(ok) << "snippet never matched; last: " << visible(snippet);
    return snippet;
  }

  std::string waitForText(const std::string& id, const std::string& text,
                          std::chrono::milliseconds timeout = 10s) {
    return waitForSnippet(
        id, [&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
  }

  bool waitForState(const std::string& id, const std::string& state,
                    std::chrono::milliseconds timeout = 10s) {
    std::string last;
    bool ok = waitUntil(
        [&] {
          last = str(info(id), "state");
          return last == state;
        },
        timeout);
    EXPECT_TRUE(ok) << "session " << id << " stayed in state '" << last << "', wanted " << state;
    return ok;
  }

  bool waitForSubscribers(std::size_t n) {
    bool ok = waitUntil([&] { return server->events().subscriberCount() == n; });
    EXPECT_TRUE(ok) << "events subscribers: " << server->events().subscriberCount() << ", wanted "
                    << n;
    return ok;
  }

  // An events socket authenticated by the "auth-" subprotocol, subscribed when this returns.
  void connectEvents(WsClient& ws) {
    std::size_t before = server->events().subscriberCount();
    ASSERT_TRUE(ws.connect(port, "/ws/events", std::string("tide-loom-v1, auth-") + kTestToken));
    waitForSubscribers(before + 1);
  }

  // A signed-in browser's cookie (one sign-in per test).
  std::string cookieHeader() {
    if (cookie_.empty()) cookie_ = signInCookie();
    return cookie_;
  }
  std::string cookie_;

  // A session whose terminal is raw (no echo, no signals, no line editing) and whose program
  // appends every byte it reads to `file`. It prints READY once the terminal is raw.
  std::string startRecorder(const std::string& file) {
    auto id = startShell("stty raw -echo && echo READY && exec cat > \"$0\"", {file});
    if (!id.empty()) waitForText(id, "READY");
    return id;
  }

  // Waits until the recorded bytes end with `suffix`; returns them.
  std::string waitForRecorded(const std::string& file, const std::string& suffix) {
    std::string got;
    bool ok = waitUntil([&] {
      got = readWholeFile(file);
      return got.size() >= suffix.size() &&
             got.compare(got.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
    EXPECT_TRUE(ok) << "recorded bytes: " << visible(got) << " never ended with "
                    << visible(suffix);
    return got;
  }
};

}  // namespace tl::test
