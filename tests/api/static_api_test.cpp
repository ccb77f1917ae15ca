// The Cockpit with its token bootstrap and single-page fallback, the landing page, downloads
// from the working directory, and path canonicalisation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>

#include "app/server.h"
#include "relay/broker_policy.h"
#include "support/server_fixture.h"

namespace tl::test {
namespace {

// Drives a live server over HTTP and raw loopback sockets and checks status, headers and exact
// bytes. The fixture moves the process into a temporary directory, so files a test writes under
// `workdir` are the ones the server finds by relative path. Expected pages and scripts come from
// the embedded trees themselves, which keeps those checks independent of the bundle's contents.
// Downloads that must pause or be cut off go through a hand-written socket reader instead of the
// fixture's `get`. The broker URL test at the end needs no server and calls the policy functions
// directly.
void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class StaticApi : public ServerFixture {
 protected:
  // Downloads are read from the daemon's working directory.
  void configureEnvironment() override {
    // Saved before the switch because the working directory belongs to the whole process: without
    // a way back, later tests would inherit this one's.
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(workdir.path());
  }
  void TearDown() override {
    // The base teardown runs while the working directory is still `workdir`. The old directory is
    // restored afterwards, before `workdir` is destroyed along with the fixture object.
    ServerFixture::TearDown();
    std::filesystem::current_path(oldCwd_);
  }
  TempDir workdir;

 private:
  std::filesystem::path oldCwd_;
};

// Picks a script by prefix and suffix at run time, so no bundle file name is written into the
// test. The result has no leading slash and is empty when nothing matches, which the caller must
// check.
std::string firstAsset() {
  const auto& tree = embeddedCockpit();
  for (std::size_t i = 0; i < tree.count; ++i) {
    std::string p(tree.files[i].path);
    // `rfind` from position 0 can match only at the start, so it works as a prefix test.
    if (p.rfind("assets/", 0) == 0 && p.size() > 3 && p.compare(p.size() - 3, 3, ".js") == 0) {
      return p;
    }
  }
  return {};
}

TEST_F(StaticApi, CockpitServesTheAppForClientRoutes) {
  // The bare "/assets/" directory gets the page as well, neither a listing nor a 404.
  for (const char* target : {"/", "/some/client/route", "/tasks?x=1", "/assets/"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_NE(r.body.find("<title>TideLoom Cockpit</title>"), std::string::npos) << target;
  }
  std::string asset = firstAsset();
  ASSERT_FALSE(asset.empty());
  auto js = get("/" + asset);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.body, std::string(embeddedCockpit().find(asset)->data));
  // The 301 itself is visible here, so `get` does not follow redirects.
  EXPECT_EQ(get("/index.html").status, 301);
}

TEST_F(StaticApi, ApiAndSocketPathsThatMatchNothingAre404) {
  struct Case {
    // A path that exists under another method also counts as no match: POST to /api/status is a
    // 404, not a 405, although GET on it works.
    const char *method, *target;
  } cases[] = {{"GET", "/api/nothing"},
               {"GET", "/ws/other"},
               {"PUT", "/api/sessions"},
               {"POST", "/api/status"},
               {"GET", "/api/"}};
  for (const auto& c : cases) {
    // The bearer token is sent so that the 404 comes from routing and not from a missing login.
    auto r = httpRequest(port, c.method, c.target, {}, bearer());
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(StaticApi, TokenInTheAddressSetsTheCookieOnlyWhenValid) {
  // The `%20` decodes to a space before the token, so a blank pasted along with it must not make
  // it invalid.
  auto good = get(std::string("/?token=%20") + kTestToken);
  EXPECT_EQ(good.status, 200);
  // The cookie names a new browser session; it never holds the token.
  EXPECT_TRUE(std::regex_match(
      good.header("Set-Cookie"),
      std::regex("tide_loom_session=[0-9a-f]{64}; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax")))
      << good.header("Set-Cookie");
  // Keeps only `name=value`, the part a client sends back; the attributes after the first `;` are
  // instructions to the browser.
  const std::string cookie =
      good.header("Set-Cookie").substr(0, good.header("Set-Cookie").find(';'));
  // No bearer header goes with this request, so the cookie alone has to authenticate it.
  EXPECT_EQ(get("/api/status", {{"Cookie", cookie}}).status, 200);
  auto bad = get("/?token=wrong");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.header("Set-Cookie"), "");
  EXPECT_NE(bad.body.find("TideLoom Cockpit"), std::string::npos);
}

TEST_F(StaticApi, LandingPageLivesUnderWebsite) {
  auto redirect = get("/website");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/website/");
  auto page = get("/website/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, std::string(embeddedWebsite().find("index.html")->data));
  // Unlike client routes of the Cockpit, a missing page under /website/ has no fallback.
  EXPECT_EQ(get("/website/missing.html").status, 404);
}

TEST_F(StaticApi, PathsAreRedirectedToTheirCleanForm) {
  struct Case {
    // The query survives cleaning but is escaped: `/x/..` becomes `/`, and `"><script>` becomes
    // `%22%3E%3Cscript%3E`. The backslash is encoded because browsers may read a Location starting
    // with `/\` as `//`, which names another host.
    const char *target, *location;
  } cases[] = {
      {"/api/../healthz", "/healthz"},
      {"//healthz", "/healthz"},
      {"/./api/status?x=1", "/api/status?x=1"},
      {"/\\evil.example/.", "/%5Cevil.example"},
      {"/x/..?q=\"><script>", "/?q=%22%3E%3Cscript%3E"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    // The body is checked too, since a redirect reply can repeat its target as HTML.
    EXPECT_EQ(r.body.find("<script"), std::string::npos) << r.body;
  }
}

TEST_F(StaticApi, InstallScriptComesFromTheWorkingDirectory) {
  // A 404 before the file exists and a 200 after it is written show that the lookup happens per
  // request, not once at startup.
  EXPECT_EQ(get("/install.sh").status, 404);
  writeFile(workdir / "scripts/install.sh", "#!/bin/sh\necho install\n");
  auto r = get("/install.sh");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "#!/bin/sh\necho install\n");
  EXPECT_FALSE(r.header("Last-Modified").empty());

  // Both ends of a range are inclusive, so 2-8 is 7 bytes. The total of 23 is 10 bytes for the
  // first line plus 13 for the second, newlines counted.
  auto part = get("/install.sh", {{"Range", "bytes=2-8"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "/bin/sh");
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-8/23");
  EXPECT_EQ(get("/install.sh", {{"If-Modified-Since", r.header("Last-Modified")}}).status, 304);
}

TEST_F(StaticApi, DownloadsServeOnlyKnownNamesFromPublicDist) {
  for (const char* name : {"tide-loom-linux-amd64", "tide-loom-daemon.tar.gz", "TideLoom.dmg",
                           "install.sh", "other.zip"}) {
    writeFile(workdir / (std::string("public_dist/") + name), std::string("data:") + name);
  }
  // Sits one level above public_dist, where a decoded `%2F` in a requested name might otherwise
  // lead.
  writeFile(workdir / "secret.txt", "secret");
  struct Case {
    // `other.zip` is on disk yet gives 404, so the name decides and not mere existence;
    // `tide-loom-missing` has an accepted kind of name but no file.
    const char* target;
    int status;
  } cases[] = {
      {"/dist/tide-loom-linux-amd64", 200},
      {"/dist/tide-loom-daemon.tar.gz", 200},
      {"/dist/TideLoom.dmg", 200},
      {"/dist/install.sh", 200},
      {"/dist/other.zip", 404},
      {"/dist/tide-loom-missing", 404},
      {"/dist/tide-loom-%2Fsecret.txt", 404},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 404) EXPECT_EQ(r.body, "404 page not found\n");
  }
  EXPECT_EQ(get("/dist/tide-loom-linux-amd64").body, "data:tide-loom-linux-amd64");
}

// A download read the way a phone on a slow link reads it: a connection with a small receive
// buffer whose reader can pause.
class SlowDownload {
 public:
  SlowDownload(unsigned short port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because the receive buffer influences the window negotiated in the
    // handshake.
    int small = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which gtest does not
    // support in constructors.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  ~SlowDownload() { ::close(fd_); }

  void send(const std::string& request) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. A partial send counts as a failure; there is no retry.
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // Reads until `total` bytes have arrived, the daemon closes, or 30 s pass.
  const std::string& readUpTo(std::size_t total) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // `total` counts everything since the last `takeReceived`, earlier calls included, so asking
    // for 64 KiB and then 100 KiB reads only 36 KiB more.
    while (received_.size() < total && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in 100 ms slices so the deadline is checked again even when nothing arrives.
      if (::poll(&p, 1, 100) != 1) continue;
      char buf[64 * 1024];
      // Never takes more than `total`; the rest stays in the kernel, and that is what holds the
      // sender back while the reader pauses.
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, total - received_.size()), 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }
  // Leaves the buffer empty, so the next `readUpTo` counts from zero. References returned earlier
  // see the emptied string.
  std::string takeReceived() { return std::exchange(received_, {}); }

 private:
  int fd_ = -1;
  std::string received_;
};

std::string randomBytes(std::size_t n) {
  // The fixed seed gives the same bytes on every run, and their irregular pattern makes a
  // misplaced or repeated piece show up as a mismatch.
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST_F(StaticApi, LargeDownloadsArriveWholeWhileTheDaemonServesOthers) {
  const std::string content = randomBytes(6 * 1024 * 1024 + 12345);
  writeFile(workdir / "public_dist/tide-loom-big", content);
  const std::string head = "HTTP/1.1 200 OK\r\n";
  SlowDownload slow(port, "/dist/tide-loom-big");
  // A copy, since the buffer behind the returned reference grows with the later read.
  std::string start = slow.readUpTo(64 * 1024);
  ASSERT_TRUE(start.starts_with(head)) << start.substr(0, 200);
  auto bodyAt = start.find("\r\n\r\n") + 4;
  ASSERT_NE(start.find("Content-Length: " + std::to_string(content.size())), std::string::npos);

  // While that reader rests, other requests are answered, a range across pieces among them.
  EXPECT_EQ(get("/healthz").status, 200);
  auto part = get("/dist/tide-loom-big", {{"Range", "bytes=262000-600000"}});
  EXPECT_EQ(part.status, 206);
  // 600000 - 262000 + 1 = 338001 bytes. EXPECT_TRUE on `==` keeps a failure from printing them
  // all.
  EXPECT_TRUE(part.body == content.substr(262000, 338001)) << part.body.size();

  const std::string& all = slow.readUpTo(bodyAt + content.size());
  ASSERT_EQ(all.size(), bodyAt + content.size());
  EXPECT_TRUE(all.compare(bodyAt, std::string::npos, content) == 0);
  // The connection carries the next request.
  slow.takeReceived();
  slow.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Any stray byte left over from the download would come before this status line and fail the
  // check.
  EXPECT_TRUE(slow.readUpTo(head.size()).starts_with(head));
}

// A file cut short while it is being sent ends the connection: the client sees a short body,
// never another file's bytes or a body that looks whole.
TEST_F(StaticApi, ADownloadWhoseFileShrinksEndsShort) {
  const std::string content = randomBytes(8 * 1024 * 1024);
  writeFile(workdir / "public_dist/tide-loom-shrinking", content);
  SlowDownload slow(port, "/dist/tide-loom-shrinking");
  std::string start = slow.readUpTo(64 * 1024);
  ASSERT_TRUE(start.starts_with("HTTP/1.1 200 OK\r\n"));
  auto bodyAt = start.find("\r\n\r\n") + 4;
  ::truncate((workdir / "public_dist/tide-loom-shrinking").c_str(), 1024 * 1024);
  // Asks for the full length, so the read ends early only if the daemon closes the connection; one
  // left open would use up the 30 s.
  const std::string& all = slow.readUpTo(bodyAt + content.size());
  EXPECT_LT(all.size(), bodyAt + content.size());
  // The first read already delivered 64 KiB including headers, so this bound allows up to 1024
  // bytes for the headers.
  EXPECT_GE(all.size(), bodyAt + 64 * 1024 - 1024);
  EXPECT_TRUE(content.compare(0, all.size() - bodyAt, all, bodyAt) == 0);
}

// An encoded slash inside the name is part of the name, which then holds a separator: refused,
// never cleaned into another file's address.
TEST_F(StaticApi, EncodedSlashesNeverReachAnotherFile) {
  // Carries the served `tide-loom-` prefix, so a check of the final name alone would let it
  // through.
  writeFile(workdir / "tide-loom-secret.txt", "secret");
  writeFile(workdir / "public_dist/tide-loom-b", "b");
  const char* targets[] = {
      "/dist/..%2Ftide-loom-secret.txt",
      "/dist/tide-loom-a%2F..%2Ftide-loom-b",
      "/dist/tide-loom-%2F..%2F..%2Ftide-loom-secret.txt",
      "/dist/..%2F..%2Fetc%2Fpasswd",
      "/dist/tide-loom-x%5C..%5Ctide-loom-b",
  };
  for (const char* target : targets) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    // An empty Location shows that the encoded form is not redirected to a clean path, as a plain
    // `/../` is.
    EXPECT_EQ(r.header("Location"), "") << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  EXPECT_EQ(get("/dist/tide-loom-b").body, "b");
}

// Every way of asking for part of a 23-byte file, as a download client or a hostile one would.
TEST_F(StaticApi, ByteRanges) {
  const std::string content = "#!/bin/sh\necho install\n";
  writeFile(workdir / "scripts/install.sh", content);
  struct Case {
    // A suffix counts from the end: `-8` starts at 23 - 8 = 15. An end past the file is cut to 22,
    // but a start at 23 overlaps nothing. Several ranges or an unknown unit are ignored, and the
    // whole file is sent with 200.
    const char* range;
    int status;
    const char* contentRange;  // "" when absent
    std::string body;
  } cases[] = {
      {"bytes=2-8", 206, "bytes 2-8/23", "/bin/sh"},
      {"bytes=0-0", 206, "bytes 0-0/23", "#"},
      {"bytes=10-", 206, "bytes 10-22/23", "echo install\n"},
      {"bytes=-8", 206, "bytes 15-22/23", "install\n"},
      {"bytes=20-999", 206, "bytes 20-22/23", "ll\n"},
      {"bytes=-999", 206, "bytes 0-22/23", content},
      // Positions are 64-bit decimals; a longer number is as invalid as a letter.
      {"bytes=0-9223372036854775807", 206, "bytes 0-22/23", content},
      {"bytes=0-99999999999999999999", 416, "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=-99999999999999999999", 416, "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=23-", 416, "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=99999999999999999999-", 416, "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=99999999999999999999-99999999999999999999", 416, "bytes */23",
       "invalid range: failed to overlap\n"},
      {"bytes=8-2", 416, "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=x-1", 416, "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=1-2x", 416, "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=+1-2", 416, "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=5", 416, "bytes */23", "invalid range: failed to overlap\n"},
      {"bytes=0-1,4-5", 200, "", content},
      {"lines=0-1", 200, "", content},
  };
  for (const auto& c : cases) {
    auto r = get("/install.sh", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
  }
  EXPECT_EQ(get("/healthz").status, 200);
}

TEST(RelayBrokerUrl, AcceptsOnlyTheDefaultHostOrTheUsersOwnOverHttps) {
  std::string def(kDefaultRelayBrokerURL);
  // Skips the three characters of `://`; what remains is used as a bare host, so the default URL
  // must carry no path.
  std::string host = def.substr(def.find("://") + 3);
  struct Case {
    std::string configured;
    bool insecure;
    std::string want;
    // Defaults to empty so that most rows can omit it. Host comparison ignores case while the
    // result keeps the configured spelling, and the port is part of the match: `relay.example.org`
    // does not cover `:8443`.
    std::string userHost = {};
  } cases[] = {
      {"", false, def},
      {"  https://" + host + "/base  ", false, "https://" + host + "/base"},
      {"HTTPS://" + host, false, "HTTPS://" + host},
      {"http://" + host, false, def},
      {"https://evil.example", false, def},
      {"https://localhost:8080", false, def},
      {"https://localhost:8080", true, "https://localhost:8080"},
      {"https://127.0.0.1:8080", true, "https://127.0.0.1:8080"},
      {"http://localhost:8080", true, def},
      {"not a url", true, def},
      {"https://relay.example.org", false, "https://relay.example.org", "relay.example.org"},
      {"https://Relay.Example.org/", false, "https://Relay.Example.org/", "relay.example.org"},
      {"https://relay.example.org:8443", false, def, "relay.example.org"},
      {"https://relay.example.org:8443", false, "https://relay.example.org:8443",
       "relay.example.org:8443"},
      {"http://relay.example.org", false, def, "relay.example.org"},
      {"https://other.example.org", false, def, "relay.example.org"},
  };
  for (const auto& c : cases) {
    // A refused URL is not an error; the default comes back in its place.
    EXPECT_EQ(
        relay::chooseRelayBrokerURL(c.configured, c.insecure, kDefaultRelayBrokerURL, c.userHost),
        c.want)
        << c.configured << " with " << c.userHost;
  }
  // What `pair --broker` writes: the bare host of an https URL, nothing else.
  EXPECT_EQ(relay::relayBrokerHostOf("https://Relay.Example.org:8443/"), "relay.example.org:8443");
  // Refusal is an empty string. A lone trailing slash passes above, while a real path, a query,
  // user info or plain http does not.
  for (const char* bad : {"http://relay.example.org", "https://u@relay.example.org",
                          "https://relay.example.org/path", "https://relay.example.org/?q", "x"}) {
    EXPECT_EQ(relay::relayBrokerHostOf(bad), "") << bad;
  }
}

}  // namespace
}  // namespace tl::test
