// Console output of the commands. Writes go straight to the descriptors so nothing waits in a
// buffer when the daemon ends the process abruptly on a signal.
#pragma once

#include <string_view>

namespace tl::cli {

void printOut(std::string_view text);  // standard output
void printErr(std::string_view text);  // standard error

}  // namespace tl::cli
