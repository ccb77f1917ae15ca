// This machine's name, as the status route and the relay show it.
#pragma once

#include <string>

namespace tl {

// The host name, empty when it cannot be determined.
std::string hostName();

}  // namespace tl
