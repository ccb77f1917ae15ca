// Seeds, store format and rotation of the account pool. The placeholder keys of the seeds are
// not credentials: they only give a fresh pool something to show and rotate.
#include "features/account_pool.h"

#include <algorithm>
#include <boost/json/parse.hpp>

#include "core/json_pretty.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/text.h"

namespace tl {

std::vector<AccountCredential> seedAccounts(std::string_view envApiKey) {
  std::vector<AccountCredential> seeds;
  if (!envApiKey.empty()) {
    seeds.push_back({"claude-primary-env", "Claude", "Claude Primary (Env API Key)",
                     std::string(envApiKey), "HEALTHY", 0, 5, 142, 382000, 1, true});
  } else {
    seeds.push_back({"claude-primary", "Claude", "Claude Primary Account",
                     "zq-mox-firstseed-lantern-keys", "HEALTHY", 0, 5, 215, 490000, 1, false});
  }
  seeds.push_back({"claude-backup-1", "Claude", "Claude Backup Team Account",
                   "zq-mox-spareseed-oyster-fix", "HEALTHY", 0, 5, 12, 24000, 2, false});
  seeds.push_back({"antigravity-pro", "Antigravity", "Google Antigravity Enterprise",
                   "zrm-vox-qed-lumberjack", "HEALTHY", 0, 24, 45, 110000, 3, false});
  // Placeholder keys make examples, never accounts in use; only a key from the environment is
  // real.
  for (auto& s : seeds) s.sample = s.id != "claude-primary-env";
  return seeds;
}

std::string encodeAccountsFile(bool autoSwitchEnabled,
                               const std::vector<AccountCredential>& accounts) {
  json::Writer w;
  w.beginObject().field("auto_switch_enabled", autoSwitchEnabled).key("accounts");
  if (accounts.empty()) {
    // decodeAccountsFile reads this null back as an empty pool.
    w.null();
  } else {
    w.beginArray();
    for (const auto& a : accounts) a.writeJson(w);
    w.endArray();
  }
  w.endObject();
  return json::prettyPrint(w.str());
}

std::optional<AccountsFile> decodeAccountsFile(std::string_view content) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;  // kept as U+FFFD when written again, as a Go store would
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(content, ec, {}, options);
  // A bare null passes this test and ends as an empty pool with rotation off, not as a failure.
  if (ec || (!v.is_object() && !v.is_null())) return std::nullopt;
  AccountsFile file;
  json::ObjectReader reader(v, "accountsFile");
  reader.get("auto_switch_enabled", file.autoSwitchEnabled);
  if (!reader.ok()) return std::nullopt;
  if (v.is_object()) {
    // The exact member name first, then the first one that matches without regard to case.
    const auto& obj = v.get_object();
    const boost::json::value* list = obj.if_contains("accounts");
    for (auto it = obj.begin(); list == nullptr && it != obj.end(); ++it) {
      if (toLower(std::string(it->key())) == "accounts") list = &it->value();
    }
    if (list != nullptr && !list->is_null()) {
      if (!list->is_array()) return std::nullopt;
      for (const auto& element : list->get_array()) {
        AccountCredential a;
        json::DecodeError err;
        // One unreadable account fails the whole file, so the caller does not get a shortened pool
        // that a later save would make permanent.
        if (!readAccountCredential(element, a, err)) return std::nullopt;
        file.accounts.push_back(std::move(a));
      }
    }
  }
  return file;
}

std::optional<AccountCredential> decodeAccountRequest(std::string_view body,
                                                      json::DecodeError& err) {
  AccountCredential account;
  auto v = json::parseObjectBody(body, "models.AccountCredential", err);
  if (!v || !readAccountCredential(*v, account, err)) return std::nullopt;
  // Only the daemon seeds samples: an account a client adds is the user's, whatever it says.
  account.sample = false;
  return account;
}

std::string generatedAccountId(std::string_view provider, long long unixMillis) {
  // The remainder is not padded: "Claude" at 1700000012042 ms gives "claude-2042", and at
  // 1700000000042 ms "claude-42".
  return toLower(std::string(provider)) + "-" + std::to_string(unixMillis % 10000);
}

std::string uniqueAccountId(std::string_view provider, long long unixMillis,
                            const std::vector<AccountCredential>& pool) {
  auto taken = [&pool](const std::string& id) {
    return std::any_of(pool.begin(), pool.end(),
                       [&id](const AccountCredential& a) { return a.id == id; });
  };
  const std::string prefix = toLower(std::string(provider)) + "-";
  long long n = unixMillis % 10000;
  for (int tries = 0; tries < 10000; ++tries, n = (n + 1) % 10000) {
    std::string id = prefix + std::to_string(n);
    if (!taken(id)) return id;
  }
  return prefix + std::to_string(unixMillis);  // unreachable while the pool is bounded
}

SwitchOutcome rotateAccounts(std::vector<AccountCredential>& pool, bool autoSwitchEnabled,
                             long long nowSeconds) {
  SwitchOutcome out;
  if (!autoSwitchEnabled || pool.empty()) return out;
  out.changed = true;
  for (auto& a : pool) {
    if (!a.active) continue;
    a.status = "EXHAUSTED";
    a.active = false;
    a.rateLimitResetAt = nowSeconds + kExhaustionSeconds;
    out.previous = a;
    break;
  }
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const auto& a = pool[i];
    bool healthy = a.status == "HEALTHY" || a.status.empty();
    // A sample's key is a placeholder: it is never put in use, by a switch either.
    if (!healthy || a.active || a.sample) continue;
    if (!out.chosen || a.priority < pool[*out.chosen].priority) out.chosen = i;
  }
  if (out.chosen) {
    pool[*out.chosen].active = true;
    pool[*out.chosen].status = "HEALTHY";
  }
  return out;
}

std::string autoSwitchAuditLine(const std::optional<AccountCredential>& previous,
                                const AccountCredential& chosen) {
  std::string from = previous ? previous->masked().logText() : std::string("<nil>");
  return "[AUDIT] Auto-switched account from " + from + " to " + logValue(chosen.name) + " (" +
         logValue(chosen.provider) + ")";
}

std::string accountSwitchedEvent(std::string_view sessionId,
                                 const std::optional<AccountCredential>& previous,
                                 const AccountCredential& chosen) {
  json::Writer w;
  w.beginObject().field("reason", kRateLimitReason).field("session_id", sessionId);
  w.key("switched_from");
  if (previous) {
    previous->masked().writeJson(w);
  } else {
    w.null();
  }
  w.key("switched_to");
  chosen.masked().writeJson(w);
  w.endObject();
  return w.take();
}

}  // namespace tl
