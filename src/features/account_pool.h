// The account pool's rules without I/O, for the feature and its table tests: the seed accounts,
// the store file's format, generated ids and the automatic switch.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"
#include "models/account_credential.h"

namespace tl {

inline constexpr std::string_view kRateLimitReason = "RATE_LIMIT_EXCEEDED";
// How long an exhausted account is expected to stay so, whatever its own window says.
inline constexpr long long kExhaustionSeconds = 5 * 60 * 60;

// The three accounts a fresh pool starts with; `envApiKey` (ANTHROPIC_API_KEY) becomes the first
// one's key when it is not empty.
std::vector<AccountCredential> seedAccounts(std::string_view envApiKey);

// The content of accounts.json.
struct AccountsFile {
  bool autoSwitchEnabled = false;  // a file without the member switches rotation off
  std::vector<AccountCredential> accounts;
};

// {"auto_switch_enabled", "accounts"} indented by two spaces, no trailing newline; keys whole.
std::string encodeAccountsFile(bool autoSwitchEnabled,
                               const std::vector<AccountCredential>& accounts);
// The file's content, or nullopt when it is not that object (not JSON, trailing bytes, members
// of the wrong type). A null file or null "accounts" decode as an empty pool.
std::optional<AccountsFile> decodeAccountsFile(std::string_view content);

// The body of an add: one account, every member optional, other members ignored. nullopt with
// the decoder's message in `err` when the body is not JSON or a member has the wrong type.
std::optional<AccountCredential> decodeAccountRequest(std::string_view body,
                                                      json::DecodeError& err);

// The id of an added account that came without one: "<provider lower-cased>-<ms % 10000>".
std::string generatedAccountId(std::string_view provider, long long unixMillis);
// The same form, never one of `pool`'s ids: from the clock's digits on to the next free number
// (the pool is far smaller than the 10,000 numbers), so concurrent adds never share an id.
std::string uniqueAccountId(std::string_view provider, long long unixMillis,
                            const std::vector<AccountCredential>& pool);

// What one automatic switch did to the pool.
struct SwitchOutcome {
  bool changed = false;                       // false: rotation off or pool empty
  std::optional<AccountCredential> previous;  // the active account, now exhausted (as it is now)
  std::optional<std::size_t> chosen;          // index of the newly active account
};

// Exhausts the first active account (reset time `nowSeconds` + 5 h) and activates the healthy
// inactive account with the lowest priority, the earlier one on a tie.
SwitchOutcome rotateAccounts(std::vector<AccountCredential>& pool, bool autoSwitchEnabled,
                             long long nowSeconds);

// "[AUDIT] Auto-switched account from %v to %s (%s)", the previous account masked or <nil>.
std::string autoSwitchAuditLine(const std::optional<AccountCredential>& previous,
                                const AccountCredential& chosen);

// The "account_switched" event's data, keys sorted, both accounts masked.
std::string accountSwitchedEvent(std::string_view sessionId,
                                 const std::optional<AccountCredential>& previous,
                                 const AccountCredential& chosen);

}  // namespace tl
