// AccountCredential, one agent account of the pool, and ClaudeAuthStatus, the Claude CLI's
// login state as the daemon reports it. Both keep the JSON member order clients read.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_read.h"

namespace tl {

namespace json {
class Writer;
}

struct AccountCredential {
  std::string id;
  std::string provider;
  std::string name;
  std::string apiKeyOrToken;       // whole only in the store file; masked everywhere else
  std::string status;              // "HEALTHY", "EXHAUSTED" or empty (counts as healthy)
  long long rateLimitResetAt = 0;  // Unix seconds; left out of the JSON while 0
  long long rollingWindowHours = 0;
  long long requestsUsed = 0;
  long long tokensUsed = 0;
  long long priority = 0;  // the lower number is preferred
  bool active = false;
  // A made-up account that a fresh pool shows as an example: never in use, its key no key.
  bool sample = false;  // written ("sample":true) only when set

  void writeJson(json::Writer& w) const;
  // A copy whose key is masked, for everything that leaves the pool.
  AccountCredential masked() const;
  // The record in its default text form: "&{" the eleven values separated by blanks "}".
  // Values from outside pass through the log helper, so the text is one safe log line.
  std::string logText() const;
};

// What the pool holds at most: a client can make the daemon keep only this much.
inline constexpr std::size_t kMaxAccounts = 100;
inline constexpr std::size_t kMaxAccountIdBytes = 128;
inline constexpr std::size_t kMaxAccountNameBytes = 200;
inline constexpr std::size_t kMaxAccountShortFieldBytes = 64;  // provider, status
inline constexpr std::size_t kMaxAccountKeyBytes = 8192;

// The reply detail for the first member of `a` beyond its bound ("Account name is too long: at
// most 200 bytes"), or nullopt when every member fits.
std::optional<std::string> accountBeyondBounds(const AccountCredential& a);

// A key as it may be shown, measured in bytes: longer than 8 becomes its first 4, "..." and its
// last 4; 1 to 8 becomes "***"; empty stays empty.
std::string maskKey(std::string_view key);

// Reads one account from a JSON object (a request body or an element of the store); member
// names match without regard to case, absent or null members stay zero. False with `err` set
// when a member has the wrong type or the value is not an object.
bool readAccountCredential(const boost::json::value& v, AccountCredential& out,
                           json::DecodeError& err);

struct ClaudeAuthStatus {
  bool loggedIn = false;
  std::string email;  // never filled: the CLI's file does not say
  std::string orgName;
  std::string subscriptionType;
  std::string authMethod;
  std::string configPath;
  std::string message;
  bool installed = true;  // false: no Claude CLI on this machine ("installed":false)

  // Declaration order; empty strings are left out.
  void writeJson(json::Writer& w) const;
};

}  // namespace tl
