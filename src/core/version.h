// The release this executable is: one place for the version line, the banner and health.
#pragma once

#include <string_view>

namespace tl {

inline constexpr std::string_view kServiceVersion = "1.3.0";  // health replies
inline constexpr std::string_view kVersion = "v1.3.0";        // version line and banner

}  // namespace tl
