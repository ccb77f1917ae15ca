// Small text helpers shared across the daemon.
#pragma once

#include <string>
#include <string_view>

namespace tl {

// `s` without leading and trailing ASCII white space.
std::string trimSpace(std::string_view s);
std::string toLower(std::string s);
// The message of an errno value as the Go runtime words it: "address already in use".
std::string errnoText(int err);

}  // namespace tl
