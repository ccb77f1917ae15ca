// openat2 where Linux has it; an O_NOFOLLOW walk on older kernels, under seccomp filters that
// refuse the call, and on macOS.
#include "platform/directory_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace tl::platform {
namespace {

// O_NOFOLLOW guards only the last component of a path, which is why walkBeneath opens a single
// component at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

std::variant<DirectoryHandle, int> handle(int fd) {
  // errno must still be that of the failed open, so nothing may run between the open and this
  // call.
  if (fd < 0) return errno;
  return std::make_shared<const OpenDirectory>(fd);
}

std::variant<DirectoryHandle, int> walkBeneath(int root, std::string_view relative) {
  // Works on a duplicate, because the loop closes `current` at each step and the caller's root
  // must stay open.
  int current = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return errno;
  while (!relative.empty()) {
    auto slash = relative.find('/');
    std::string part(relative.substr(0, slash));
    // For "a/b" the first pass takes "a" and leaves "b"; the second finds no slash, takes "b" and
    // leaves nothing, ending the loop.
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(current);
      // The error openat2 gives for leaving the root; here even "a/../b" is refused.
      return EXDEV;
    }
    int next = ::openat(current, part.c_str(), kDirFlags);
    // Saved first, since the close may overwrite errno.
    int err = errno;
    ::close(current);
    if (next < 0) return err;
    current = next;
  }
  return handle(current);
}

}  // namespace

OpenDirectory::~OpenDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<DirectoryHandle, int> openDirectory(const std::string& path) {
  return handle(::open(path.c_str(), kDirFlags));
}

std::variant<DirectoryHandle, int> openDirectoryBeneath(const OpenDirectory& root,
                                                        const std::string& relative) {
#if defined(__linux__) && defined(SYS_openat2)
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // An empty path would fail with ENOENT; "." names the root itself.
  const char* name = relative.empty() ? "." : relative.c_str();
  long fd;
  // The kernel answers EAGAIN when a concurrent rename or mount keeps it from vouching for a ".."
  // step; trying again is the expected response.
  do {
    fd = ::syscall(SYS_openat2, root.fd(), name, &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  if (fd >= 0) return std::make_shared<const OpenDirectory>(static_cast<int>(fd));
  // Kernels before 5.6 and some sandboxes do not know the call.
  if (errno != ENOSYS && errno != EPERM) return errno;
#endif
  return walkBeneath(root.fd(), relative);
}

}  // namespace tl::platform
