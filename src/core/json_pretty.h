// Indented JSON for the store files people read and hand-edit: two spaces per level, one member
// or element per line, "key": value, and [] / {} for empty containers.
#pragma once

#include <string>
#include <string_view>

namespace tl::json {

// Re-indents compact JSON (as the writer produces it). Bytes inside strings are kept as they
// are; white space between tokens is dropped. Input that is not JSON is re-indented as far as
// its brackets go and never read past its end.
std::string prettyPrint(std::string_view compactJson);

}  // namespace tl::json
