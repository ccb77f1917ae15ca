// On macOS, `open` hands an address to the default browser.
#include "platform/url_opener.h"

namespace tl::platform {

const std::vector<std::string_view>& urlOpeners() {
  static const std::vector<std::string_view> openers = {"open"};
  return openers;
}

std::string_view urlOpenerInstallHint() {
  return "open the address yourself";
}

}  // namespace tl::platform
