// The process logger: one line per message on standard error, prefixed with local date and time.
#pragma once

#include <string_view>

namespace tl {

// Writes "YYYY/MM/DD HH:MM:SS message\n"; a trailing newline in `message` is not doubled.
void logLine(std::string_view message);

}  // namespace tl
