// The release this executable is: one place for the version line, the banner, health and the
// build's default relay broker.
#pragma once

#include <string_view>

namespace tl {

inline constexpr std::string_view kServiceVersion = "1.3.0";  // health replies
inline constexpr std::string_view kVersion = "v1.3.0";        // version line and banner
// The relay broker this build pairs with unless told otherwise (set by the build).
inline constexpr std::string_view kDefaultRelayBrokerURL = TL_DEFAULT_RELAY_BROKER_URL;

}  // namespace tl
