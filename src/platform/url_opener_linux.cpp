// On Linux desktops the freedesktop opener; some systems name it `open` only. (Debian's own
// `open` may be openvt, so it comes second.)
#include "platform/url_opener.h"

namespace tl::platform {

const std::vector<std::string_view>& urlOpeners() {
  static const std::vector<std::string_view> openers = {"xdg-open", "open"};
  return openers;
}

}  // namespace tl::platform
