// One-way fingerprints of secrets, for keys that must tell secrets apart without holding them.
#pragma once

#include <string>
#include <string_view>

namespace tl {

// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace tl
