// The release this executable is: one place for the version line, the banner, health and the
// build's default relay broker.
#pragma once

#include <string_view>

namespace tl {

inline constexpr std::string_view kServiceVersion = "1.3.0";  // health replies
inline constexpr std::string_view kVersion = "v1.3.0";        // version line and banner
// The operating system and architecture this executable was built for, in the short words the
// version line and the pairing claim use ("linux/amd64", "darwin/arm64").
#if defined(__APPLE__)
inline constexpr std::string_view kOperatingSystem = "darwin";
#elif defined(__linux__)
inline constexpr std::string_view kOperatingSystem = "linux";
#elif defined(__FreeBSD__)
inline constexpr std::string_view kOperatingSystem = "freebsd";
#else
inline constexpr std::string_view kOperatingSystem = "unknown";
#endif
#if defined(__x86_64__)
inline constexpr std::string_view kArchitecture = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchitecture = "arm64";
#elif defined(__i386__)
inline constexpr std::string_view kArchitecture = "386";
#elif defined(__arm__)
inline constexpr std::string_view kArchitecture = "arm";
#else
inline constexpr std::string_view kArchitecture = "unknown";
#endif
// The relay broker this build pairs with unless told otherwise (set by the build).
inline constexpr std::string_view kDefaultRelayBrokerURL = TL_DEFAULT_RELAY_BROKER_URL;

}  // namespace tl
