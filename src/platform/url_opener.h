// The desktop's program for opening a web address in the user's browser.
#pragma once

#include <string_view>
#include <vector>

namespace tl::platform {

// Openers to look for on the search path, best first.
const std::vector<std::string_view>& urlOpeners();
// What to install when none of them is there, said to the user in one sentence.
std::string_view urlOpenerInstallHint();

}  // namespace tl::platform
