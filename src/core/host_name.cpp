/*
 * Reads the host name into a zeroed buffer, keeping its last byte as terminator.
 */
#include "core/host_name.h"

#include <unistd.h>

namespace tl {

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace tl
