// The owner's browser sign-in on the real broker over TLS: the cookie carries a random session
// id (never the owner token) kept in the store by its hash, which outlives a broker killed with
// SIGKILL, ends on logout, by age and idleness, and by the owner's bound; a cookie that names no
// live session, an old cookie holding the token among them, is a plain 401.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

#include "broker/broker_process.h"
#include "broker/broker_store.h"
#include "broker/phone_client.h"
#include "core/digest.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace tl::test {
namespace {

using Records = std::vector<http::BrowserSessions::Record>;

class BrokerSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    pki = TestPki::create(certs.path());
    broker = std::make_unique<BrokerProcess>(brokerDir.path(), pki.certFile, pki.keyFile);
    ASSERT_TRUE(broker->start()) << broker->log();
    ASSERT_EQ(broker->ownerToken.size(), 64u);
  }

  HttpResult request(const std::string& method, const std::string& target, Headers headers = {},
                     const std::string& body = "") {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return httpsRequest(broker->port(), pki.caFile, method, target, body, headers);
  }

  // Signs in with the owner token; the whole Set-Cookie line.
  std::string signIn() {
    auto res =
        request("POST", "/api/auth/login", {}, R"({"token":")" + broker->ownerToken + R"("})");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.header("Set-Cookie");
  }

  // The session id a Set-Cookie line carries.
  static std::string idIn(const std::string& setCookie) {
    std::smatch m;
    return std::regex_search(setCookie, m, std::regex("^tide_loom_session=([^;]*);"))
               ? std::string(m[1])
               : std::string();
  }

  // The status of the owner's device list asked with a cookie holding `value`.
  int devicesWithCookie(const std::string& value) {
    return request("GET", "/api/broker/devices", {{"Cookie", "tide_loom_session=" + value}}).status;
  }

  // A device of the owner's, paired through the claim a daemon makes; its ID.
  std::string pairDevice(const std::string& cookieId) {
    Headers owner = {{"Cookie", "tide_loom_session=" + cookieId}, {"Origin", broker->url()}};
    auto pin = request("POST", "/api/pair/generate", owner);
    EXPECT_EQ(pin.status, 200) << pin.body;
    auto claim = request("POST", "/api/pair/claim", {},
                         R"({"device_name":"pc","pin":")" +
                             std::string(boost::json::parse(pin.body).at("pin").as_string()) +
                             R"(","platform":"linux"})");
    EXPECT_EQ(claim.status, 200) << claim.body;
    return std::string(boost::json::parse(claim.body).at("device_id").as_string());
  }

  // The phone socket of `device` with a cookie holding `value`: 101 when upgraded, else the
  // refusal's status.
  int phoneWithCookie(const std::string& device, const std::string& value) {
    PhoneClient phone(pki.caFile);
    Headers h = {{"Cookie", "tide_loom_session=" + value}, {"Origin", broker->url()}};
    return phone.connect(broker->port(), "/ws/relay/phone/" + device, h) ? 101
                                                                         : phone.refusedStatus;
  }

  void restart() {
    const unsigned short port = broker->port();
    broker->kill9();
    ASSERT_TRUE(broker->start(port)) << broker->log();
  }

  std::string storeBytes() const {
    std::string bytes;
    for (const char* name : {"/broker.sqlite3", "/broker.sqlite3-wal"}) {
      bytes += readFile(brokerDir.path() + "/data" + name).value_or("");
    }
    return bytes;
  }

  TempDir certs;
  TempDir brokerDir;
  TestPki pki;
  std::unique_ptr<BrokerProcess> broker;
};

TEST_F(BrokerSignIn, TheCookieIsARandomSessionIdThatOutlivesARestart) {
  const std::string setCookie = signIn();
  const std::string id = idIn(setCookie);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << setCookie;
  EXPECT_NE(id, broker->ownerToken);
  for (const char* attribute : {"; HttpOnly", "; Secure", "; SameSite=Lax", "; Max-Age=604800"}) {
    EXPECT_NE(setCookie.find(attribute), std::string::npos) << attribute << " in " << setCookie;
  }
  EXPECT_NE(idIn(signIn()), id) << "each sign-in opens a session of its own";

  // The cookie signs the owner in: the API, a write from the broker's own page, the phone.
  EXPECT_EQ(devicesWithCookie(id), 200);
  const std::string device = pairDevice(id);
  ASSERT_FALSE(device.empty());
  EXPECT_EQ(phoneWithCookie(device, id), 101);
  // A write from another site with the cookie alone is refused.
  EXPECT_EQ(request("POST", "/api/pair/generate",
                    {{"Cookie", "tide_loom_session=" + id}, {"Origin", "https://evil.example"}})
                .status,
            403);

  // The store holds the id's hash, not the id; a broker killed at once still knows it.
  restart();
  const std::string bytes = storeBytes();
  EXPECT_EQ(bytes.find(id), std::string::npos);
  EXPECT_NE(bytes.find(sha256Hex(id)), std::string::npos);
  EXPECT_EQ(devicesWithCookie(id), 200);
  EXPECT_EQ(phoneWithCookie(device, id), 101);
  EXPECT_EQ(broker->log().find(id), std::string::npos);
}

TEST_F(BrokerSignIn, LogoutEndsTheCallersSessionAloneAndForGood) {
  const std::string mine = idIn(signIn());
  const std::string other = idIn(signIn());
  Headers self = {{"Origin", broker->url()}};
  auto refusedWithout = request("POST", "/api/auth/logout", self);
  EXPECT_EQ(refusedWithout.status, 401);

  auto out = request("POST", "/api/auth/logout",
                     {{"Cookie", "tide_loom_session=" + mine}, {"Origin", broker->url()}});
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_NE(out.header("Set-Cookie").find("tide_loom_session=; Path=/; Max-Age=0"),
            std::string::npos)
      << out.header("Set-Cookie");
  EXPECT_EQ(devicesWithCookie(mine), 401);
  EXPECT_EQ(devicesWithCookie(other), 200);
  restart();
  EXPECT_EQ(devicesWithCookie(mine), 401) << "a restart brings no ended session back";
  EXPECT_EQ(devicesWithCookie(other), 200);
}

// Cookies that name no live session: the old cookie holding the token itself, an id never
// given, sessions past their week or their idle day, and an empty value. Each is refused with a
// plain 401 on the API and on the phone's socket, and none counts as a wrong guess.
TEST_F(BrokerSignIn, ACookieOfNoLiveSessionIsAPlain401) {
  const std::string live = idIn(signIn());
  const std::string device = pairDevice(live);
  ASSERT_FALSE(device.empty());

  // Sessions past their ends, written into the store of the stopped broker beside the live one.
  broker->kill9();
  const std::string pastWeek(64, 'a'), pastIdle(64, 'b');
  {
    auto opened = broker::BrokerStore::open(brokerDir.path() + "/data");
    ASSERT_EQ(opened.index(), 0u) << std::get<std::string>(opened);
    auto& store = *std::get<0>(opened);
    Records records = store.browserSessions();
    ASSERT_EQ(records.size(), 1u);
    const std::string owner = records.front().owner;
    using std::chrono::hours;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    auto ago = [now](hours h) { return now - std::chrono::seconds(h).count(); };
    records.push_back({sha256Hex(pastWeek), owner, ago(hours(24 * 7 + 1)), ago(hours(1))});
    records.push_back({sha256Hex(pastIdle), owner, ago(hours(30)), ago(hours(25))});
    std::string error;
    ASSERT_TRUE(store.saveBrowserSessions(records, &error)) << error;
  }
  ASSERT_TRUE(broker->start(broker->port())) << broker->log();
  EXPECT_EQ(devicesWithCookie(live), 200) << "the store written here is the one read";

  struct Case {
    const char* what;
    std::string value;
  } cases[] = {
      {"the owner token, as the cookie held it before", broker->ownerToken},
      {"an id never given", std::string(64, 'c')},
      {"a session opened more than a week ago", pastWeek},
      {"a session unused for more than a day", pastIdle},
      {"an empty value", ""},
  };
  for (const auto& c : cases) {
    auto res = request("GET", "/api/broker/devices", {{"Cookie", "tide_loom_session=" + c.value}});
    EXPECT_EQ(res.status, 401) << c.what;
    EXPECT_EQ(phoneWithCookie(device, c.value), 401) << c.what;
  }
  // Ten refusals above, none counted: a wrong token is still answered 401, not 429.
  EXPECT_EQ(request("GET", "/api/broker/devices", {{"Authorization", "Bearer wrong"}}).status, 401);
  EXPECT_EQ(devicesWithCookie(live), 200);
}

// An owner keeps at most BrowserSessions::kMaxPerOwner browsers signed in; another sign-in ends
// the least recently used, and the bound holds after a restart.
TEST_F(BrokerSignIn, AnotherSignInBeyondTheBoundEndsTheLeastRecentlyUsed) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < http::BrowserSessions::kMaxPerOwner; ++i)
    ids.push_back(idIn(signIn()));
  EXPECT_EQ(devicesWithCookie(ids.front()), 200);  // the first is now the most recently used
  const std::string extra = idIn(signIn());
  EXPECT_EQ(devicesWithCookie(ids[1]), 401) << "the least recently used made room";
  restart();
  EXPECT_EQ(devicesWithCookie(ids.front()), 200);
  EXPECT_EQ(devicesWithCookie(extra), 200);
  for (std::size_t i = 2; i < ids.size(); ++i) EXPECT_EQ(devicesWithCookie(ids[i]), 200) << i;
}

}  // namespace
}  // namespace tl::test
