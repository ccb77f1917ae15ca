// Origin and proxy rules: whose forwarding headers are believed, and which origins are this
// host's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tl::http {

// Whether a peer's forwarding headers are believed: only when it is one of the addresses or CIDR
// blocks of `configured` (TRUSTED_PROXIES); nobody's when that is not set.
bool isTrustedProxy(std::string_view address, const std::optional<std::string>& configured);

// Whether `origin` (a URL) names the same host and port as the `host` header value; a scheme's
// default port may be left out on either side.
bool sameOrigin(std::string_view origin, std::string_view host);

}  // namespace tl::http
