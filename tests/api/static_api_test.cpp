// The Cockpit with its token bootstrap and single-page fallback, the landing page, downloads
// from the working directory, and path canonicalisation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "app/server.h"
#include "relay/broker_policy.h"
#include "support/server_fixture.h"

namespace tl::test {
namespace {

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class StaticApi : public ServerFixture {
 protected:
  // Downloads are read from the daemon's working directory.
  void configureEnvironment() override {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(workdir.path());
  }
  void TearDown() override {
    ServerFixture::TearDown();
    std::filesystem::current_path(oldCwd_);
  }
  TempDir workdir;

 private:
  std::filesystem::path oldCwd_;
};

std::string firstAsset() {
  const auto& tree = embeddedCockpit();
  for (std::size_t i = 0; i < tree.count; ++i) {
    std::string p(tree.files[i].path);
    if (p.rfind("assets/", 0) == 0 && p.size() > 3 && p.compare(p.size() - 3, 3, ".js") == 0) {
      return p;
    }
  }
  return {};
}

TEST_F(StaticApi, CockpitServesTheAppForClientRoutes) {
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
  EXPECT_EQ(get("/index.html").status, 301);
}

TEST_F(StaticApi, ApiAndSocketPathsThatMatchNothingAre404) {
  struct Case {
    const char *method, *target;
  } cases[] = {{"GET", "/api/nothing"},
               {"GET", "/ws/other"},
               {"PUT", "/api/sessions"},
               {"POST", "/api/status"},
               {"GET", "/api/"}};
  for (const auto& c : cases) {
    auto r = httpRequest(port, c.method, c.target, {}, bearer());
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(StaticApi, TokenInTheAddressSetsTheCookieOnlyWhenValid) {
  auto good = get(std::string("/?token=%20") + kTestToken);
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.header("Set-Cookie"), std::string("tide_loom_session=") + kTestToken +
                                           "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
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
  EXPECT_EQ(get("/website/missing.html").status, 404);
}

TEST_F(StaticApi, PathsAreRedirectedToTheirCleanForm) {
  struct Case {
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
    EXPECT_EQ(r.body.find("<script"), std::string::npos) << r.body;
  }
}

TEST_F(StaticApi, InstallScriptComesFromTheWorkingDirectory) {
  EXPECT_EQ(get("/install.sh").status, 404);
  writeFile(workdir / "scripts/install.sh", "#!/bin/sh\necho install\n");
  auto r = get("/install.sh");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "#!/bin/sh\necho install\n");
  EXPECT_FALSE(r.header("Last-Modified").empty());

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
  writeFile(workdir / "secret.txt", "secret");
  struct Case {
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

// An encoded slash inside the name is part of the name, which then holds a separator: refused,
// never cleaned into another file's address.
TEST_F(StaticApi, EncodedSlashesNeverReachAnotherFile) {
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

TEST(RelayBrokerUrl, AcceptsOnlyTheDefaultHostOverHttps) {
  std::string def(kDefaultRelayBrokerURL);
  std::string host = def.substr(def.find("://") + 3);
  struct Case {
    std::string configured;
    bool insecure;
    std::string want;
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay::chooseRelayBrokerURL(c.configured, c.insecure), c.want) << c.configured;
  }
}

}  // namespace
}  // namespace tl::test
