// accounts.json, the account add body and the sign-in code body on any bytes: a decoded pool
// encodes to a file that decodes to the same pool, and a masked key never shows a key of more
// than eight bytes whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "features/account_pool.h"
#include "features/claude_login.h"
#include "fuzz_support.h"
#include "models/account_credential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tl::fuzz::show;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The first save turns invalid UTF-8 into U+FFFD; from then on a file reads and saves as is.
  auto once = tl::decodeAccountsFile(text);
  auto file =
      once ? tl::decodeAccountsFile(tl::encodeAccountsFile(once->autoSwitchEnabled, once->accounts))
           : std::nullopt;
  TL_FUZZ_CHECK(!once || file, show(text));
  if (file) {
    std::string encoded = tl::encodeAccountsFile(file->autoSwitchEnabled, file->accounts);
    auto again = tl::decodeAccountsFile(encoded);
    TL_FUZZ_CHECK(again.has_value(), show(text) + " -> " + show(encoded));
    std::string reencoded = tl::encodeAccountsFile(again->autoSwitchEnabled, again->accounts);
    TL_FUZZ_CHECK(reencoded == encoded, show(encoded) + " then " + show(reencoded));
  }

  tl::json::DecodeError err;
  if (auto account = tl::decodeAccountRequest(text, err)) {
    const std::string& key = account->apiKeyOrToken;
    std::string masked = tl::maskKey(key);
    if (key.size() > 8) {
      TL_FUZZ_CHECK(masked.find(key) == std::string::npos, show(key));
      TL_FUZZ_CHECK(masked.size() == 11, show(key) + " -> " + show(masked));
    }
  }
  tl::json::DecodeError tokenErr;
  (void)tl::decodeAuthTokenRequest(text, tokenErr);
  return 0;
}
