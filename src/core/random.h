// Randomness for tokens and IDs, always from the operating system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>

namespace tl {

// `n` random bytes written as 2n lowercase hexadecimal digits, high nibble first.
std::string randomHex(std::size_t n);

}  // namespace tl
