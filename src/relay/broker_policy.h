// Which relay brokers the daemon may talk to: the build's default broker, a self-hosted broker
// whose host the user named in config.env, or a broker on the developer's own machine when
// insecure development is switched on.
#pragma once

#include <string>
#include <string_view>

#include "core/version.h"

namespace tl::relay {

// The default broker of this process: the build's constant, or, only in insecure development
// mode (ALLOW_INSECURE_DEV), a non-empty `devOverride` (TIDE_LOOM_DEV_RELAY_BROKER_URL), so a
// broker on the developer's own machine can stand in for the real service.
std::string defaultRelayBrokerURL(bool insecureDev, std::string_view devOverride);

// The config.env key naming one more broker host ("relay.example.org" or "host:port") the user
// runs themselves. It is read from the file only, never from the environment, and only while
// the file and its folder are the user's own and writable by nobody else: a broker is who a
// phone's keystrokes go through.
inline constexpr std::string_view kRelayBrokerHostKey = "TIDE_LOOM_RELAY_BROKER_HOST";
// The host and port of that key, lower-cased, or "" when it is unset or cannot be trusted.
// Reads a file: call it off the I/O threads.
std::string userRelayBrokerHost();
// "host[:port]" of an https URL as the allow-list compares it, or "" when `url` is none.
std::string relayBrokerHostOf(std::string_view url);

// Whether the daemon may talk to the broker at `url`: https, and the default broker's host and
// port exactly as written, or `userHost` (see above; empty: none), or, in insecure mode,
// localhost:8080 / 127.0.0.1:8080.
bool relayBrokerAllowed(std::string_view url, bool insecureDev, std::string_view defaultURL,
                        std::string_view userHost = {});

// The relay broker URL the daemon talks to: `configured` when relayBrokerAllowed says so, else
// the default.
std::string chooseRelayBrokerURL(std::string_view configured, bool insecureDev,
                                 std::string_view defaultURL = kDefaultRelayBrokerURL,
                                 std::string_view userHost = {});

}  // namespace tl::relay
