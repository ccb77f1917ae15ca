// The process's limit on open descriptors: every connection, terminal and file costs one.
#pragma once

#include <cstddef>

namespace tl {

// Raises the soft limit on open descriptors as far as the hard limit allows (on macOS also
// OPEN_MAX) and returns the soft limit in force afterwards. A failure leaves it unchanged.
std::size_t raiseOpenFileLimit();

// The soft limit on open descriptors now in force (a large number when unlimited).
std::size_t openFileLimit();

}  // namespace tl
