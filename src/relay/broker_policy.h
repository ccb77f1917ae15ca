// Which relay brokers the daemon may talk to: the build's default broker, or a broker on the
// developer's own machine when insecure development is switched on.
#pragma once

#include <string>
#include <string_view>

#include "core/version.h"

namespace tl::relay {

// The default broker of this process: the build's constant, or, only in insecure development
// mode (ALLOW_INSECURE_DEV), a non-empty `devOverride` (TIDE_LOOM_DEV_RELAY_BROKER_URL), so a
// broker on the developer's own machine can stand in for the real service.
std::string defaultRelayBrokerURL(bool insecureDev, std::string_view devOverride);

// Whether the daemon may talk to the broker at `url`: https, and the default broker's host and
// port exactly as written (or, in insecure mode, localhost:8080 / 127.0.0.1:8080).
bool relayBrokerAllowed(std::string_view url, bool insecureDev, std::string_view defaultURL);

// The relay broker URL the daemon talks to: `configured` when it is an https URL of the default
// broker's host (or, in insecure mode, of localhost:8080 / 127.0.0.1:8080), else the default.
std::string chooseRelayBrokerURL(std::string_view configured, bool insecureDev,
                                 std::string_view defaultURL = kDefaultRelayBrokerURL);

}  // namespace tl::relay
