// On Linux desktops the freedesktop opener; some systems name it `open` only. (Debian's own
// `open` may be openvt, so it comes second.)
#include "platform/url_opener.h"

namespace tl::platform {

const std::vector<std::string_view>& urlOpeners() {
  static const std::vector<std::string_view> openers = {"xdg-open", "open"};
  return openers;
}

// Packages leave the opener out (its desktop dependencies are large on a server), so a machine
// without one learns here what brings it.
std::string_view urlOpenerInstallHint() {
  return "install xdg-utils (Debian and Ubuntu: sudo apt install --no-install-recommends "
         "xdg-utils) or open the address yourself";
}

}  // namespace tl::platform
