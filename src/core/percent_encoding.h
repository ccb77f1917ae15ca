// Percent-encoding (RFC 3986) with the caller's choice of what stays as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tl {

// `s` with every byte for which `keep(s, i)` is false written as "%" and two upper-case hex
// digits. `keep` sees the whole text, so it can keep an escape that is already there.
std::string percentEncode(std::string_view s, bool (*keep)(std::string_view s, std::size_t i));

}  // namespace tl
