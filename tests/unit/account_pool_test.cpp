// The account pool's rules: key masking, the automatic switch, generated ids, the audit line and
// the store format, each as a table.
#include "features/account_pool.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace tl {
namespace {

AccountCredential account(std::string id, std::string status, long long priority, bool active) {
  AccountCredential a;
  a.id = id;
  a.provider = "Claude";
  a.name = "Account " + id;
  a.apiKeyOrToken = "key-of-account-" + id;
  a.status = std::move(status);
  a.rollingWindowHours = 5;
  a.priority = priority;
  a.active = active;
  return a;
}

TEST(AccountPool, MasksKeysByByteLength) {
  struct Case {
    std::string key, shown;
  } cases[] = {
      {"", ""},
      {"a", "***"},
      {"12345678", "***"},
      {"123456789", "1234...6789"},
      {"sk-ant-api03-abcdefghijklmnop", "sk-a...mnop"},
      {"키가긴값", "키\xea...\xb4값"},  // 12 bytes: cut by bytes, not characters
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskKey(c.key), c.shown) << c.key;
    AccountCredential a;
    a.apiKeyOrToken = c.key;
    EXPECT_EQ(a.masked().apiKeyOrToken, c.shown);
    EXPECT_EQ(a.apiKeyOrToken, c.key);  // the pool's own copy is never changed
  }
}

AccountCredential sample(AccountCredential a) {
  a.sample = true;
  return a;
}

TEST(AccountPool, RotationRules) {
  constexpr long long now = 1700000000;
  constexpr long long reset = now + 5 * 3600;
  struct After {
    std::string status;
    bool active;
    long long resetAt;
  };
  struct Case {
    std::string name;
    std::vector<AccountCredential> pool;
    bool enabled;
    bool changed;
    std::string previous;  // id, "" for none
    std::string chosen;    // id, "" for none
    std::vector<After> after;
  } cases[] = {
      {"active account exhausted, next by priority",
       {account("a", "HEALTHY", 1, true), account("b", "HEALTHY", 2, false),
        account("c", "HEALTHY", 3, false)},
       true,
       true,
       "a",
       "b",
       {{"EXHAUSTED", false, reset}, {"HEALTHY", true, 0}, {"HEALTHY", false, 0}}},
      {"lowest number wins wherever it stands",
       {account("a", "HEALTHY", 1, true), account("b", "HEALTHY", 3, false),
        account("c", "HEALTHY", 2, false)},
       true,
       true,
       "a",
       "c",
       {{"EXHAUSTED", false, reset}, {"HEALTHY", false, 0}, {"HEALTHY", true, 0}}},
      {"no account active: nothing exhausted, lowest healthy chosen",
       {account("a", "HEALTHY", 2, false), account("b", "HEALTHY", 1, false)},
       true,
       true,
       "",
       "b",
       {{"HEALTHY", false, 0}, {"HEALTHY", true, 0}}},
      {"the only account: exhausted, none active, still saved",
       {account("a", "HEALTHY", 1, true)},
       true,
       true,
       "a",
       "",
       {{"EXHAUSTED", false, reset}}},
      {"rotation off: nothing changes",
       {account("a", "HEALTHY", 1, true), account("b", "HEALTHY", 2, false)},
       false,
       false,
       "",
       "",
       {{"HEALTHY", true, 0}, {"HEALTHY", false, 0}}},
      {"empty pool", {}, true, false, "", "", {}},
      {"equal priority: the earlier one",
       {account("a", "HEALTHY", 1, true), account("b", "HEALTHY", 2, false),
        account("c", "HEALTHY", 2, false)},
       true,
       true,
       "a",
       "b",
       {{"EXHAUSTED", false, reset}, {"HEALTHY", true, 0}, {"HEALTHY", false, 0}}},
      {"empty status counts as healthy and is stored as HEALTHY",
       {account("a", "HEALTHY", 1, true), account("b", "", 2, false)},
       true,
       true,
       "a",
       "b",
       {{"EXHAUSTED", false, reset}, {"HEALTHY", true, 0}}},
      {"a second active account is neither previous nor chosen",
       {account("a", "HEALTHY", 1, true), account("b", "HEALTHY", 2, true),
        account("c", "HEALTHY", 3, false)},
       true,
       true,
       "a",
       "c",
       {{"EXHAUSTED", false, reset}, {"HEALTHY", true, 0}, {"HEALTHY", true, 0}}},
      {"exhausted and unknown statuses are skipped",
       {account("a", "HEALTHY", 5, true), account("b", "EXHAUSTED", 1, false),
        account("c", "DISABLED", 1, false), account("d", "HEALTHY", 9, false)},
       true,
       true,
       "a",
       "d",
       {{"EXHAUSTED", false, reset},
        {"EXHAUSTED", false, 0},
        {"DISABLED", false, 0},
        {"HEALTHY", true, 0}}},
      {"a sample is never put in use, whatever its priority",
       {account("a", "HEALTHY", 2, true), sample(account("s", "HEALTHY", 1, false)),
        account("c", "HEALTHY", 3, false)},
       true,
       true,
       "a",
       "c",
       {{"EXHAUSTED", false, reset}, {"HEALTHY", false, 0}, {"HEALTHY", true, 0}}},
      {"only samples left: none chosen",
       {account("a", "HEALTHY", 2, true), sample(account("s", "HEALTHY", 1, false))},
       true,
       true,
       "a",
       "",
       {{"EXHAUSTED", false, reset}, {"HEALTHY", false, 0}}},
      {"every other account exhausted",
       {account("a", "EXHAUSTED", 1, false), account("b", "HEALTHY", 2, true)},
       true,
       true,
       "b",
       "",
       {{"EXHAUSTED", false, 0}, {"EXHAUSTED", false, reset}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = rotateAccounts(c.pool, c.enabled, now);
    EXPECT_EQ(outcome.changed, c.changed);
    EXPECT_EQ(outcome.previous ? outcome.previous->id : "", c.previous);
    if (outcome.previous) {
      EXPECT_EQ(outcome.previous->status, "EXHAUSTED");  // as the switch left it
      EXPECT_EQ(outcome.previous->rateLimitResetAt, reset);
      EXPECT_FALSE(outcome.previous->active);
    }
    EXPECT_EQ(outcome.chosen ? c.pool[*outcome.chosen].id : "", c.chosen);
    ASSERT_EQ(c.pool.size(), c.after.size());
    for (std::size_t i = 0; i < c.pool.size(); ++i) {
      SCOPED_TRACE(c.pool[i].id);
      EXPECT_EQ(c.pool[i].status, c.after[i].status);
      EXPECT_EQ(c.pool[i].active, c.after[i].active);
      EXPECT_EQ(c.pool[i].rateLimitResetAt, c.after[i].resetAt);
    }
  }
}

TEST(AccountPool, AuditLineAndEventShowMaskedKeys) {
  auto previous = account("claude-primary", "EXHAUSTED", 1, false);
  previous.apiKeyOrToken = "zq-mox-firstseed-lantern-keys";
  previous.rateLimitResetAt = 1700018000;
  previous.requestsUsed = 215;
  previous.tokensUsed = 490000;
  auto chosen = account("claude-backup-1", "HEALTHY", 2, true);
  chosen.name = "Claude Backup Team Account";
  EXPECT_EQ(autoSwitchAuditLine(previous, chosen),
            "[AUDIT] Auto-switched account from &{claude-primary Claude Account claude-primary "
            "zq-m...keys EXHAUSTED 1700018000 5 215 490000 1 false} to Claude Backup Team "
            "Account (Claude)");
  EXPECT_EQ(autoSwitchAuditLine(std::nullopt, chosen),
            "[AUDIT] Auto-switched account from <nil> to Claude Backup Team Account (Claude)");
  // A name cannot start a second log line.
  chosen.name = "x\n2026/01/01 00:00:00 [AUDIT] forged";
  EXPECT_EQ(autoSwitchAuditLine(std::nullopt, chosen).find('\n'), std::string::npos);

  chosen.name = "B";
  chosen.apiKeyOrToken = "short";
  EXPECT_EQ(accountSwitchedEvent("ab12cd34", previous, chosen),
            R"({"reason":"RATE_LIMIT_EXCEEDED","session_id":"ab12cd34","switched_from":)"
            R"({"id":"claude-primary","provider":"Claude","name":"Account claude-primary",)"
            R"("api_key_or_token":"zq-m...keys","status":"EXHAUSTED",)"
            R"("rate_limit_reset_at":1700018000,"rolling_window_hours":5,"requests_used":215,)"
            R"("tokens_used":490000,"priority":1,"active":false},"switched_to":)"
            R"({"id":"claude-backup-1","provider":"Claude","name":"B","api_key_or_token":"***",)"
            R"("status":"HEALTHY","rolling_window_hours":5,"requests_used":0,"tokens_used":0,)"
            R"("priority":2,"active":true}})");
  EXPECT_NE(accountSwitchedEvent("s", std::nullopt, chosen).find(R"("switched_from":null)"),
            std::string::npos);
}

TEST(AccountPool, GeneratedIds) {
  struct Case {
    std::string provider;
    long long millis;
    std::string id;
  } cases[] = {
      {"Claude", 1700000000907, "claude-907"},
      {"Antigravity", 1700000012345, "antigravity-2345"},
      {"", 1700000000000, "-0"},
      {"", 1700000000042, "-42"},
      {"MiXeD", 9999, "mixed-9999"},
  };
  for (const auto& c : cases) EXPECT_EQ(generatedAccountId(c.provider, c.millis), c.id);
}

// Generated ids keep their form and skip the ones the pool holds, wrapping past 9999.
TEST(AccountPool, UniqueIdsSkipTakenNumbers) {
  auto pool = [](std::vector<std::string> taken) {
    std::vector<AccountCredential> out;
    for (auto& id : taken) out.push_back(AccountCredential{.id = id});
    return out;
  };
  struct Case {
    std::vector<std::string> taken;
    long long millis;
    std::string id;
  } cases[] = {
      {{}, 1700000000907, "claude-907"},
      {{"claude-907"}, 1700000000907, "claude-908"},
      {{"claude-907", "claude-908", "other-909"}, 1700000000907, "claude-909"},
      {{"claude-9999"}, 9999, "claude-0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uniqueAccountId("Claude", c.millis, pool(c.taken)), c.id) << c.id;
  }
}

// The placeholder accounts are samples and never in use; only a key from the environment makes
// a real account, the one in use.
TEST(AccountPool, SeedsFollowTheEnvironmentKey) {
  auto plain = seedAccounts("");
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0].id, "claude-primary");
  EXPECT_EQ(plain[0].requestsUsed, 215);
  for (const auto& a : plain) {
    EXPECT_TRUE(a.sample) << a.id;
    EXPECT_FALSE(a.active) << a.id;
  }
  auto env = seedAccounts("sk-from-the-environment");
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0].id, "claude-primary-env");
  EXPECT_EQ(env[0].name, "Claude Primary (Env API Key)");
  EXPECT_EQ(env[0].apiKeyOrToken, "sk-from-the-environment");
  EXPECT_TRUE(env[0].active);
  EXPECT_FALSE(env[0].sample);
  for (const auto& pool : {plain, env}) {
    EXPECT_EQ(pool[1].id, "claude-backup-1");
    EXPECT_EQ(pool[2].id, "antigravity-pro");
    EXPECT_EQ(pool[2].rollingWindowHours, 24);
    EXPECT_FALSE(pool[1].active || pool[2].active);
  }
}

TEST(AccountPool, StoreFileIsIndentedWithKeysWhole) {
  auto a = account("a", "EXHAUSTED", 1, false);
  a.rateLimitResetAt = 42;
  a.name = "<Team & Co>";
  EXPECT_EQ(encodeAccountsFile(true, {a}),
            "{\n"
            "  \"auto_switch_enabled\": true,\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"provider\": \"Claude\",\n"
            "      \"name\": \"\\u003cTeam \\u0026 Co\\u003e\",\n"
            "      \"api_key_or_token\": \"key-of-account-a\",\n"
            "      \"status\": \"EXHAUSTED\",\n"
            "      \"rate_limit_reset_at\": 42,\n"
            "      \"rolling_window_hours\": 5,\n"
            "      \"requests_used\": 0,\n"
            "      \"tokens_used\": 0,\n"
            "      \"priority\": 1,\n"
            "      \"active\": false\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(encodeAccountsFile(false, {}),
            "{\n  \"auto_switch_enabled\": false,\n  \"accounts\": null\n}");
  // What is written reads back as it was.
  auto pool = seedAccounts("sk-env-key-123456");
  auto back = decodeAccountsFile(encodeAccountsFile(true, pool));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->autoSwitchEnabled);
  json::Writer before, after;
  before.beginArray();
  for (const auto& x : pool) x.writeJson(before);
  after.beginArray();
  for (const auto& x : back->accounts) x.writeJson(after);
  EXPECT_EQ(before.str(), after.str());
}

TEST(AccountPool, DecodesStoreFiles) {
  struct Case {
    std::string name, content;
    bool parses;
    std::size_t accounts;
    bool enabled;
  } cases[] = {
      {"flag and one account", R"({"auto_switch_enabled":true,"accounts":[{"id":"x"}]})", true, 1,
       true},
      {"no flag: rotation off", R"({"accounts":[{"id":"x"},{"id":"y"}]})", true, 2, false},
      {"names in another case", R"({"Auto_Switch_Enabled":true,"ACCOUNTS":[{"ID":"x"}]})", true, 1,
       true},
      {"empty array", R"({"auto_switch_enabled":false,"accounts":[]})", true, 0, false},
      {"null accounts", R"({"auto_switch_enabled":true,"accounts":null})", true, 0, true},
      {"null file", "null", true, 0, false},
      {"empty object", "{}", true, 0, false},
      {"null element is an empty account", R"({"accounts":[null]})", true, 1, false},
      {"empty file", "", false, 0, false},
      {"truncated", R"({"auto_switch_enabled":true,"accounts":[{"id":"x")", false, 0, false},
      {"trailing bytes", R"({"accounts":[{"id":"x"}]} x)", false, 0, false},
      {"array at the top", R"([{"id":"x"}])", false, 0, false},
      {"flag of the wrong type", R"({"auto_switch_enabled":"yes","accounts":[{"id":"x"}]})", false,
       0, false},
      {"accounts not a list", R"({"accounts":{"id":"x"}})", false, 0, false},
      {"element not an object", R"({"accounts":["x"]})", false, 0, false},
      {"priority with a fraction", R"({"accounts":[{"id":"x","priority":1.5}]})", false, 0, false},
      {"key of the wrong type", R"({"accounts":[{"api_key_or_token":7}]})", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = decodeAccountsFile(c.content);
    ASSERT_EQ(file.has_value(), c.parses);
    if (!file) continue;
    EXPECT_EQ(file->accounts.size(), c.accounts);
    EXPECT_EQ(file->autoSwitchEnabled, c.enabled);
  }
}

}  // namespace
}  // namespace tl
