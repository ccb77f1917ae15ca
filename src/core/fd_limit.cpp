// Descriptor limits: the daemon serves many idle sockets, and the usual soft limit (1024) is far
// below what the system allows it.
#include "core/fd_limit.h"

#include <sys/resource.h>

#include <climits>
#include <limits>

namespace tl {
namespace {

std::size_t asSize(rlim_t v) {
  if (v == RLIM_INFINITY || v > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(v);
}

}  // namespace

std::size_t raiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return openFileLimit();
  if (lim.rlim_cur == lim.rlim_max) return asSize(lim.rlim_cur);
  struct rlimit want = lim;
  want.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
#ifdef OPEN_MAX
    // macOS refuses a soft limit above OPEN_MAX even when the hard limit is unlimited.
    if (lim.rlim_cur < static_cast<rlim_t>(OPEN_MAX)) {
      want.rlim_cur = static_cast<rlim_t>(OPEN_MAX);
      if (lim.rlim_max != RLIM_INFINITY && want.rlim_cur > lim.rlim_max) {
        want.rlim_cur = lim.rlim_max;
      }
      ::setrlimit(RLIMIT_NOFILE, &want);
    }
#endif
  }
  return openFileLimit();
}

std::size_t openFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return asSize(lim.rlim_cur);
}

}  // namespace tl
