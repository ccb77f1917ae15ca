// The process logger: one line per message on standard error, prefixed with local date and time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tl {

// Writes "YYYY/MM/DD HH:MM:SS message\n"; a trailing newline in `message` is not doubled.
void logLine(std::string_view message);

// The longest outside value a log line carries, in bytes of the original text.
inline constexpr std::size_t kLogValueLimit = 256;

// An outside value (path, name, command, header, peer message) made safe for a log line:
// control characters, DEL, C1 controls, line and paragraph separators and backslashes are
// escaped (\n, \r, \t, \\, \xNN, \u2028), so one value can never start a second line, and
// text past `limit` bytes is cut at a character boundary and marked "...(+N bytes)".
std::string logValue(std::string_view value, std::size_t limit = kLogValueLimit);

}  // namespace tl
