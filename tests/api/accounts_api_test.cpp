// The account pool through the real daemon: its store across restarts, the replies and events
// of each endpoint, and the automatic switch driven by a real session printing a rate limit.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "api_support.h"
#include "models/account_credential.h"
#include "support/manual_clock.h"

namespace tl::test {
namespace {

constexpr const char* kSeedFile =
    "{\n"
    "  \"auto_switch_enabled\": true,\n"
    "  \"accounts\": [\n"
    "    {\n"
    "      \"id\": \"claude-primary\",\n"
    "      \"provider\": \"Claude\",\n"
    "      \"name\": \"Claude Primary Account\",\n"
    "      \"api_key_or_token\": \"zq-mox-firstseed-lantern-keys\",\n"
    "      \"status\": \"HEALTHY\",\n"
    "      \"rolling_window_hours\": 5,\n"
    "      \"requests_used\": 215,\n"
    "      \"tokens_used\": 490000,\n"
    "      \"priority\": 1,\n"
    "      \"active\": false,\n"
    "      \"sample\": true\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"claude-backup-1\",\n"
    "      \"provider\": \"Claude\",\n"
    "      \"name\": \"Claude Backup Team Account\",\n"
    "      \"api_key_or_token\": \"zq-mox-spareseed-oyster-fix\",\n"
    "      \"status\": \"HEALTHY\",\n"
    "      \"rolling_window_hours\": 5,\n"
    "      \"requests_used\": 12,\n"
    "      \"tokens_used\": 24000,\n"
    "      \"priority\": 2,\n"
    "      \"active\": false,\n"
    "      \"sample\": true\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"antigravity-pro\",\n"
    "      \"provider\": \"Antigravity\",\n"
    "      \"name\": \"Google Antigravity Enterprise\",\n"
    "      \"api_key_or_token\": \"zrm-vox-qed-lumberjack\",\n"
    "      \"status\": \"HEALTHY\",\n"
    "      \"rolling_window_hours\": 24,\n"
    "      \"requests_used\": 45,\n"
    "      \"tokens_used\": 110000,\n"
    "      \"priority\": 3,\n"
    "      \"active\": false,\n"
    "      \"sample\": true\n"
    "    }\n"
    "  ]\n"
    "}";

// The seed pool as a user who took it into use keeps it: real accounts, the first one in use.
std::string inUseFile() {
  std::string s = kSeedFile;
  const std::string sample = ",\n      \"sample\": true";
  for (auto at = s.find(sample); at != std::string::npos; at = s.find(sample))
    s.erase(at, sample.size());
  s.replace(s.find("\"active\": false"), 15, "\"active\": true");
  return s;
}

std::vector<std::string> ids(const boost::json::value& listing) {
  std::vector<std::string> out;
  const auto& accounts = listing.as_object().at("accounts");
  if (accounts.is_array()) {
    for (const auto& a : accounts.as_array()) out.push_back(str(a, "id"));
  }
  return out;
}

class AccountsApi : public ApiFixture {
 protected:
  // Ends a session whose program waits on one line, and returns the events up to its end.
  // Observers take each change in turn, the event stream's first: by the time the end is
  // announced, the pool has handled every earlier change of that session.
  std::vector<std::string> eventsUntilItEnds(WsClient& events, const std::string& id) {
    authed("POST", "/api/sessions/" + id + "/input", R"({"data":"\n"})");
    std::vector<std::string> seen;
    auto ended = readUntil(events, [&](const std::string& m) {
      seen.push_back(m);
      return m.find(R"("state":"done")") != std::string::npos;
    });
    EXPECT_TRUE(ended) << "the session did not end";
    return seen;
  }

  ManualClock wallClock{std::chrono::milliseconds(1'800'000'004'321)};
  Clock clock() override { return wallClock.clock(); }
  // A store file to start the daemon with (nullopt: none).
  std::optional<std::string> initialFile;
  std::optional<std::string> envKey;

  void configureEnvironment() override {
    setEnv("ANTHROPIC_API_KEY", envKey ? envKey->c_str() : nullptr);
    if (!initialFile) return;
    ::mkdir(stateDirPath().c_str(), 0700);
    std::ofstream(storePath(), std::ios::binary) << *initialFile;
  }

  std::string stateDirPath() const { return home / ".tide-loom"; }
  std::string storePath() const { return stateDirPath() + "/accounts.json"; }
  std::string store() const { return readWholeFile(storePath()); }

  boost::json::value listing() {
    auto res = authed("GET", "/api/accounts");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    return parseJson(res.body);
  }

  std::vector<std::string> setAside() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(stateDirPath())) {
      std::string name = e.path().filename();
      if (name.starts_with("accounts.json.corrupt-")) names.push_back(name);
    }
    return names;
  }
};

TEST_F(AccountsApi, FreshPoolIsSeededAndStoredWithWholeKeys) {
  EXPECT_EQ(store(), kSeedFile);
  struct stat st {};
  ASSERT_EQ(::stat(storePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto res = authed("GET", "/api/accounts");
  EXPECT_EQ(res.body,
            R"({"accounts":[{"id":"claude-primary","provider":"Claude",)"
            R"("name":"Claude Primary Account","api_key_or_token":"zq-m...keys",)"
            R"("status":"HEALTHY","rolling_window_hours":5,"requests_used":215,)"
            R"("tokens_used":490000,"priority":1,"active":false,"sample":true},)"
            R"({"id":"claude-backup-1",)"
            R"("provider":"Claude","name":"Claude Backup Team Account",)"
            R"("api_key_or_token":"zq-m...-fix","status":"HEALTHY","rolling_window_hours":5,)"
            R"("requests_used":12,"tokens_used":24000,"priority":2,"active":false,"sample":true},)"
            R"({"id":"antigravity-pro","provider":"Antigravity",)"
            R"("name":"Google Antigravity Enterprise","api_key_or_token":"zrm-...jack",)"
            R"("status":"HEALTHY","rolling_window_hours":24,"requests_used":45,)"
            R"("tokens_used":110000,"priority":3,"active":false,"sample":true}],)"
            R"("auto_switch_enabled":true})"
            "\n");
}

class AccountsApiEnvKey : public AccountsApi {
 protected:
  void configureEnvironment() override {
    envKey = "sk-ant-env-0123456789";
    AccountsApi::configureEnvironment();
  }
};

TEST_F(AccountsApiEnvKey, EnvironmentKeySeedsTheFirstAccount) {
  auto v = listing();
  const auto& first = v.as_object().at("accounts").as_array().at(0);
  EXPECT_EQ(str(first, "id"), "claude-primary-env");
  EXPECT_EQ(str(first, "name"), "Claude Primary (Env API Key)");
  EXPECT_EQ(str(first, "api_key_or_token"), "sk-a...6789");
  EXPECT_EQ(first.as_object().at("requests_used").as_int64(), 142);
  // A key from the environment is a real account, in use; the placeholders stay samples.
  EXPECT_TRUE(first.as_object().at("active").as_bool());
  EXPECT_FALSE(first.as_object().contains("sample"));
  const auto& second = v.as_object().at("accounts").as_array().at(1);
  EXPECT_TRUE(second.as_object().at("sample").as_bool());
  EXPECT_NE(store().find("\"api_key_or_token\": \"sk-ant-env-0123456789\""), std::string::npos);
}

TEST_F(AccountsApi, ChangesSurviveRestarts) {
  WsClient events;
  connectEvents(events);
  auto added = authed("POST", "/api/accounts",
                      R"({"provider":"Antigravity","name":"Night shift","api_key_or_token":)"
                      R"("agy-key-abcdefgh","requests_used":7,"active":false,"extra":1,)"
                      R"("sample":true})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto a = parseJson(added.body);
  EXPECT_EQ(keysOf(a), (std::vector<std::string>{"account", "ok"}));
  const auto& account = a.as_object().at("account");
  std::string id = str(account, "id");
  EXPECT_EQ(id, "antigravity-4321");
  EXPECT_EQ(str(account, "api_key_or_token"), "agy-...efgh");
  EXPECT_EQ(str(account, "status"), "HEALTHY");
  EXPECT_EQ(account.as_object().at("rolling_window_hours").as_int64(), 5);
  EXPECT_EQ(account.as_object().at("priority").as_int64(), 4);  // pool size + 1
  EXPECT_EQ(account.as_object().at("requests_used").as_int64(), 7);
  // Only the daemon seeds samples: what a client adds is the user's, whatever it says.
  EXPECT_FALSE(account.as_object().contains("sample"));
  auto event = readUntil(events, [](const std::string& m) {
    return m.find("\"account_added\"") != std::string::npos;
  });
  ASSERT_TRUE(event);
  EXPECT_EQ(*event,
            R"({"data":{"id":")" + id +
                R"(","name":"Night shift","provider":"Antigravity"},"type":"account_added"})");
  EXPECT_NE(store().find("\"api_key_or_token\": \"agy-key-abcdefgh\""), std::string::npos);

  EXPECT_EQ(authed("DELETE", "/api/accounts/claude-backup-1").body, "{\"ok\":true}\n");
  event = readUntil(events, [](const std::string& m) {
    return m.find("\"account_deleted\"") != std::string::npos;
  });
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, R"({"data":{"id":"claude-backup-1"},"type":"account_deleted"})");

  EXPECT_EQ(authed("POST", "/api/accounts/toggle-autoswitch").body,
            "{\"auto_switch_enabled\":false}\n");
  event = readUntil(events, [](const std::string& m) {
    return m.find("\"auto_switch_toggled\"") != std::string::npos;
  });
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, R"({"data":{"auto_switch_enabled":false},"type":"auto_switch_toggled"})");
  std::string before = store();
  events.close();

  restartServer();
  EXPECT_EQ(store(), before);  // loading writes nothing back
  auto v = listing();
  EXPECT_EQ(ids(v), (std::vector<std::string>{"claude-primary", "antigravity-pro", id}));
  EXPECT_FALSE(v.as_object().at("auto_switch_enabled").as_bool());
  EXPECT_EQ(str(v.as_object().at("accounts").as_array().at(2), "api_key_or_token"), "agy-...efgh");

  // Deleting every account leaves null in the file, and an emptied pool stays empty.
  for (const std::string& gone :
       std::vector<std::string>{"claude-primary", "antigravity-pro", id}) {
    EXPECT_EQ(authed("DELETE", "/api/accounts/" + gone).status, 200) << gone;
  }
  EXPECT_EQ(authed("GET", "/api/accounts").body,
            "{\"accounts\":null,\"auto_switch_enabled\":false}\n");
  const std::string emptied = "{\n  \"auto_switch_enabled\": false,\n  \"accounts\": null\n}";
  EXPECT_EQ(store(), emptied);
  restartServer();
  EXPECT_EQ(store(), emptied);
  EXPECT_EQ(authed("GET", "/api/accounts").body,
            "{\"accounts\":null,\"auto_switch_enabled\":false}\n");
  EXPECT_TRUE(setAside().empty());
}

TEST_F(AccountsApi, RefusesBadRequests) {
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string reply;  // empty: only the status is checked
  } cases[] = {
      {"not JSON", "POST", "/api/accounts", "{not json", 400, ""},
      {"empty body", "POST", "/api/accounts", "", 400, "EOF\n"},
      {"an array", "POST", "/api/accounts", "[]", 400, ""},
      {"a key of the wrong type", "POST", "/api/accounts", R"({"api_key_or_token":5})", 400, ""},
      {"a priority with a fraction", "POST", "/api/accounts", R"({"priority":1.5})", 400, ""},
      {"unknown id", "DELETE", "/api/accounts/nobody", "", 404, "404 page not found\n"},
      {"wrong method", "PUT", "/api/accounts", "{}", 404, "404 page not found\n"},
  };
  std::string before = store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = authed(c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    if (!c.reply.empty()) EXPECT_EQ(res.body, c.reply);
    if (c.status == 400) EXPECT_NE(res.body.front(), '{') << res.body;  // the decoder's text
  }
  EXPECT_EQ(store(), before);
  EXPECT_EQ(ids(listing()).size(), 3u);
}

TEST_F(AccountsApi, AddDefaultsAndSharedIds) {
  // No provider and no id: "-" and the clock's last four digits of milliseconds.
  auto res = authed("POST", "/api/accounts", "{}");
  ASSERT_EQ(res.status, 200);
  auto anon = parseJson(res.body).as_object().at("account");
  EXPECT_EQ(str(anon, "id"), "-4321");
  EXPECT_EQ(str(anon, "api_key_or_token"), "");

  // Values sent are kept as sent; an id that is taken already is refused.
  res = authed("POST", "/api/accounts",
               R"({"id":"twin","status":"EXHAUSTED","priority":9,"rolling_window_hours":3,)"
               R"("rate_limit_reset_at":123,"api_key_or_token":"12345678"})");
  ASSERT_EQ(res.status, 200);
  auto twin = parseJson(res.body).as_object().at("account");
  EXPECT_EQ(str(twin, "status"), "EXHAUSTED");
  EXPECT_EQ(twin.as_object().at("priority").as_int64(), 9);
  EXPECT_EQ(twin.as_object().at("rolling_window_hours").as_int64(), 3);
  EXPECT_EQ(twin.as_object().at("rate_limit_reset_at").as_int64(), 123);
  EXPECT_EQ(str(twin, "api_key_or_token"), "***");
  const std::string before = store();
  res = authed("POST", "/api/accounts", R"({"id":"twin","name":"second"})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "{\"detail\":\"An account with this id already exists\"}\n");
  EXPECT_EQ(store(), before);
  EXPECT_EQ(ids(listing()).size(), 5u);
  EXPECT_EQ(authed("DELETE", "/api/accounts/twin").status, 200);
  EXPECT_EQ(ids(listing()).size(), 4u);
  EXPECT_EQ(authed("DELETE", "/api/accounts/twin").status, 404);
}

// Adds that race each other in one millisecond (the clock stands still here) all get their
// own id, and a delete removes exactly the account it names.
TEST_F(AccountsApi, ConcurrentAddsGetUniqueIdsAndADeleteRemovesOne) {
  const std::size_t seeded = ids(listing()).size();
  constexpr int kAdds = 80;
  std::vector<std::thread> adders;
  std::vector<std::string> added(kAdds);
  for (int i = 0; i < kAdds; ++i) {
    adders.emplace_back([&, i] {
      auto r = authed("POST", "/api/accounts", R"({"provider":"claude"})");
      if (r.status == 200) added[i] = str(parseJson(r.body).as_object().at("account"), "id");
    });
  }
  for (auto& t : adders) t.join();
  std::set<std::string> unique(added.begin(), added.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kAdds));
  EXPECT_EQ(unique.count(""), 0u);
  for (const auto& id : unique) EXPECT_TRUE(id.starts_with("claude-")) << id;
  ASSERT_EQ(authed("DELETE", "/api/accounts/" + added.front()).status, 200);
  auto left = ids(listing());
  EXPECT_EQ(left.size(), seeded + kAdds - 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), added.front()), 0);
}

class AccountsApiCorrupt : public AccountsApi {
 protected:
  void configureEnvironment() override {
    initialFile = "{\"auto_switch_enabled\": false, \"accounts\": [{\"id\": \"mine\", \"api_k";
    AccountsApi::configureEnvironment();
  }
};

TEST_F(AccountsApiCorrupt, UnparsableFileIsKeptAsideThenSeeded) {
  auto aside = setAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readWholeFile(stateDirPath() + "/" + aside[0]), *initialFile);
  struct stat st {};
  ASSERT_EQ(::stat((stateDirPath() + "/" + aside[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store(), kSeedFile);
  EXPECT_TRUE(listing().as_object().at("auto_switch_enabled").as_bool());
}

// Files that load as they are (an empty pool included), table-driven over restarts: a store
// that exists is never seeded.
TEST_F(AccountsApi, StoreContentsAtStart) {
  struct Case {
    std::string name, content;
    std::vector<std::string> ids;
    bool enabled;
    bool seeded;
  } cases[] = {
      {"empty array stays empty",
       R"({"auto_switch_enabled":false,"accounts":[]})",
       {},
       false,
       false},
      {"null accounts stay empty",
       R"({"auto_switch_enabled":true,"accounts":null})",
       {},
       true,
       false},
      {"null file stays empty", "null", {}, false, false},
      {"no flag: rotation off",
       R"({"accounts":[{"id":"solo","active":true}]})",
       {"solo"},
       false,
       false},
      {"hand-edited with the flag on",
       "{\n \"accounts\": [{\"id\": \"x\"}, {\"id\": \"y\"}],\n "
       "\"auto_switch_enabled\": true\n}\n",
       {"x", "y"},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stopServer();
    std::ofstream(storePath(), std::ios::binary | std::ios::trunc) << c.content;
    startServer();
    auto v = listing();
    EXPECT_EQ(ids(v), c.ids);
    EXPECT_EQ(v.as_object().at("auto_switch_enabled").as_bool(), c.enabled);
    EXPECT_EQ(store(), c.seeded ? std::string(kSeedFile) : c.content);
    EXPECT_TRUE(setAside().empty());
  }
}

class AccountsApiInUse : public AccountsApi {
 protected:
  void configureEnvironment() override {
    initialFile = inUseFile();
    AccountsApi::configureEnvironment();
  }
};

TEST_F(AccountsApiInUse, RateLimitedSessionSwitchesTheActiveAccount) {
  WsClient events;
  connectEvents(events);
  ::testing::internal::CaptureStderr();
  auto id =
      startSession({{"command", "bash"},
                    {"args", boost::json::array{"-c", "echo \"rate limit exceeded\"; sleep 5"}}});
  ASSERT_FALSE(id.empty());
  std::vector<std::string> seen;
  auto switched = readUntil(events, [&](const std::string& m) {
    auto v = parseJson(m);
    seen.push_back(str(v, "type"));
    return str(v, "type") == "account_switched";
  });
  bool saved = waitUntil([&] { return store().find("EXHAUSTED") != std::string::npos; });
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(switched);
  ASSERT_TRUE(saved);

  // The state change goes out before the switch it causes.
  auto stateAt = std::find(seen.begin(), seen.end(), "state_change");
  EXPECT_NE(stateAt, seen.end());
  auto v = parseJson(*switched);
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"data", "type"}));
  const auto& data = v.as_object().at("data");
  EXPECT_EQ(keysOf(data),
            (std::vector<std::string>{"reason", "session_id", "switched_from", "switched_to"}));
  EXPECT_EQ(str(data, "reason"), "RATE_LIMIT_EXCEEDED");
  EXPECT_EQ(str(data, "session_id"), id);
  const auto& from = data.as_object().at("switched_from");
  const auto& to = data.as_object().at("switched_to");
  EXPECT_EQ(str(from, "id"), "claude-primary");
  EXPECT_EQ(str(from, "status"), "EXHAUSTED");
  EXPECT_EQ(str(from, "api_key_or_token"), "zq-m...keys");
  EXPECT_FALSE(from.as_object().at("active").as_bool());
  long long resetAt = from.as_object().at("rate_limit_reset_at").as_int64();
  EXPECT_EQ(resetAt, wallClock.clock().unixSeconds() + 5 * 3600);
  EXPECT_EQ(str(to, "id"), "claude-backup-1");
  EXPECT_TRUE(to.as_object().at("active").as_bool());

  std::string audit =
      "[AUDIT] Auto-switched account from &{claude-primary Claude Claude Primary "
      "Account zq-m...keys EXHAUSTED " +
      std::to_string(resetAt) + " 5 215 490000 1 false} to Claude Backup Team Account (Claude)";
  auto lines = logMessages(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), audit), 1) << log;

  auto listed = listing().as_object().at("accounts").as_array();
  EXPECT_FALSE(listed.at(0).as_object().at("active").as_bool());
  EXPECT_TRUE(listed.at(1).as_object().at("active").as_bool());
  EXPECT_NE(store().find("\"rate_limit_reset_at\": " + std::to_string(resetAt)), std::string::npos);
  EXPECT_EQ(store().find("zq-m..."), std::string::npos);  // whole keys in the file
}

TEST_F(AccountsApiInUse, RateLimitWithRotationOffChangesNothing) {
  ASSERT_EQ(authed("POST", "/api/accounts/toggle-autoswitch").status, 200);
  std::string before = store();
  struct stat st {};
  ASSERT_EQ(::stat(storePath().c_str(), &st), 0);
  WsClient events;
  connectEvents(events);
  auto id = startShell("echo 'usage limit reached'; read x");
  ASSERT_TRUE(waitForState(id, "error"));
  for (const auto& m : eventsUntilItEnds(events, id)) {
    EXPECT_EQ(m.find("account_switched"), std::string::npos) << m;
  }
  struct stat after {};
  ASSERT_EQ(::stat(storePath().c_str(), &after), 0);
  EXPECT_EQ(store(), before);
  EXPECT_EQ(after.st_ino, st.st_ino);  // not even rewritten with the same content
  auto listed = listing().as_object().at("accounts").as_array();
  EXPECT_TRUE(listed.at(0).as_object().at("active").as_bool());
}

TEST_F(AccountsApiInUse, SwitchOfTheOnlyAccountIsSavedWithoutEvent) {
  for (std::string gone : {"claude-backup-1", "antigravity-pro"}) {
    ASSERT_EQ(authed("DELETE", "/api/accounts/" + gone).status, 200);
  }
  WsClient events;
  connectEvents(events);
  auto id = startShell("echo 'quota exceeded'; read x");
  ASSERT_TRUE(waitUntil([&] { return store().find("EXHAUSTED") != std::string::npos; }));
  auto listed = listing().as_object().at("accounts").as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed.at(0).as_object().at("active").as_bool());
  EXPECT_EQ(str(listed.at(0), "status"), "EXHAUSTED");
  for (const auto& m : eventsUntilItEnds(events, id)) {
    EXPECT_EQ(m.find("account_switched"), std::string::npos) << m;
  }
}

// Every member of an added account has a bound, and so has the pool.
TEST_F(AccountsApi, FieldsAndThePoolHaveBounds) {
  const std::string before = store();
  struct Case {
    std::string member;
    std::size_t bound;
  } cases[] = {
      {"id", kMaxAccountIdBytes},
      {"provider", kMaxAccountShortFieldBytes},
      {"name", kMaxAccountNameBytes},
      {"api_key_or_token", kMaxAccountKeyBytes},
      {"status", kMaxAccountShortFieldBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = authed("POST", "/api/accounts", jsonText({{c.member, std::string(c.bound + 1, 'k')}}));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "{\"detail\":\"Account " + c.member + " is too long: at most " +
                          std::to_string(c.bound) + " bytes\"}\n");
  }
  EXPECT_EQ(store(), before);
  for (std::size_t n = ids(listing()).size(); n < kMaxAccounts; ++n) {
    ASSERT_EQ(authed("POST", "/api/accounts", R"({"provider":"claude"})").status, 200) << n;
  }
  auto full = authed("POST", "/api/accounts", R"({"provider":"claude"})");
  EXPECT_EQ(full.status, 413);
  EXPECT_EQ(full.body,
            "{\"detail\":\"The account pool is full: it holds at most 100 accounts\"}\n");
  EXPECT_EQ(ids(listing()).size(), kMaxAccounts);
}

}  // namespace
}  // namespace tl::test
