// getrandom(2) blocks only until the kernel pool is initialised, which is long done on a desktop.
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace tl {

std::string randomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // leaves zero bytes; getrandom does not fail on supported kernels
    }
    got += static_cast<std::size_t>(r);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace tl
