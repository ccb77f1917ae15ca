// Indented JSON for the store files users open in an editor: the layout Go's
// json.MarshalIndent(v, "", "  ") prints, so files written by earlier versions compare equal.
#pragma once

#include <string>
#include <string_view>

namespace tl::json {

// Re-indents compact JSON text: one member or element per line, two spaces per level, "key":
// value with one blank after the colon, `[]` and `{}` for empty containers. White space
// outside strings is dropped; string contents are copied, with raw "<", ">" and "&" written as
// \u003c, \u003e and \u0026. The input is expected to be valid JSON (what json::Writer makes).
std::string prettyPrint(std::string_view compactJson);

}  // namespace tl::json
