// JSON and text forms of the account records; the key is masked in every form but the store's.
#include "models/account_credential.h"

#include "core/json_writer.h"
#include "core/log.h"

namespace tl {

// Turns account records into JSON and log text, and reads them back from JSON. Masking is a
// separate step: writeJson writes the key as the record holds it, so output meant for clients has
// to be written from the copy that masked() returns. Masking twice does no harm: "abcdefghijkl"
// becomes "abcd...ijkl", which masks to itself.
std::string maskKey(std::string_view key) {
  if (key.size() > 8) {
    return std::string(key.substr(0, 4)) + "..." + std::string(key.substr(key.size() - 4));
  }
  return key.empty() ? std::string() : std::string("***");
}

void AccountCredential::writeJson(json::Writer& w) const {
  w.beginObject();
  w.field("id", id).field("provider", provider).field("name", name);
  w.field("api_key_or_token", apiKeyOrToken).field("status", status);
  if (rateLimitResetAt != 0) w.field("rate_limit_reset_at", rateLimitResetAt);
  w.field("rolling_window_hours", rollingWindowHours);
  w.field("requests_used", requestsUsed).field("tokens_used", tokensUsed);
  w.field("priority", priority).field("active", active);
  if (sample) w.field("sample", true);
  w.endObject();
}

AccountCredential AccountCredential::masked() const {
  // The whole record is copied and one field replaced, so any further secret field would need
  // masking here too.
  AccountCredential copy = *this;
  copy.apiKeyOrToken = maskKey(apiKeyOrToken);
  return copy;
}

std::string AccountCredential::logText() const {
  std::string out = "&{";
  for (const std::string* s : {&id, &provider, &name, &apiKeyOrToken, &status}) {
    out += logValue(*s);
    out += ' ';
  }
  // The list needs elements of one type, so a number added here must also be a long long.
  for (long long n : {rateLimitResetAt, rollingWindowHours, requestsUsed, tokensUsed, priority}) {
    out += std::to_string(n);
    out += ' ';
  }
  out += active ? "true}" : "false}";
  return out;
}

bool readAccountCredential(const boost::json::value& v, AccountCredential& out,
                           json::DecodeError& err) {
  if (!v.is_object() && !v.is_null()) {
    err.message = "json: cannot unmarshal non-object into Go value of type AccountCredential";
    return false;
  }
  json::ObjectReader r(v, "AccountCredential");
  r.get("id", out.id)
      .get("provider", out.provider)
      .get("name", out.name)
      .get("api_key_or_token", out.apiKeyOrToken)
      .get("status", out.status)
      .get("rate_limit_reset_at", out.rateLimitResetAt)
      .get("rolling_window_hours", out.rollingWindowHours)
      .get("requests_used", out.requestsUsed)
      .get("tokens_used", out.tokensUsed)
      .get("priority", out.priority)
      .get("active", out.active)
      .get("sample", out.sample);
  if (!r.ok()) err = r.error();
  return r.ok();
}

void ClaudeAuthStatus::writeJson(json::Writer& w) const {
  w.beginObject().field("loggedIn", loggedIn);
  auto optional = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.field(key, value);
  };
  optional("email", email);
  optional("orgName", orgName);
  optional("subscriptionType", subscriptionType);
  optional("authMethod", authMethod);
  optional("configPath", configPath);
  optional("message", message);
  if (!installed) w.field("installed", false);
  w.endObject();
}

std::optional<std::string> accountBeyondBounds(const AccountCredential& a) {
  struct Field {
    const char* name;
    const std::string& value;
    std::size_t limit;
  };
  const Field fields[] = {
      {"id", a.id, kMaxAccountIdBytes},
      {"provider", a.provider, kMaxAccountShortFieldBytes},
      {"name", a.name, kMaxAccountNameBytes},
      {"api_key_or_token", a.apiKeyOrToken, kMaxAccountKeyBytes},
      {"status", a.status, kMaxAccountShortFieldBytes},
  };
  for (const auto& f : fields) {
    if (f.value.size() > f.limit) {
      return std::string("Account ") + f.name + " is too long: at most " + std::to_string(f.limit) +
             " bytes";
    }
  }
  return std::nullopt;
}

}  // namespace tl
