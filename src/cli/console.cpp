// Unbuffered whole writes to the standard descriptors.
#include "cli/console.h"

#include <unistd.h>

#include <cerrno>

namespace tl::cli {
namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // write() may take only part of the text: if 4 of 10 bytes go out, the other 6 follow.
    // Interrupted calls are repeated; other errors drop the rest.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void printOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}
void printErr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

}  // namespace tl::cli
