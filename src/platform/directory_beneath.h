// Working directories held by descriptor: a folder below a root is opened without following any
// link, and a child enters it with fchdir just before exec, so a folder swapped for a link
// after the check cannot move a program or git outside the root. Any spawner can use this.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <variant>

namespace tl::platform {

// An open directory (O_DIRECTORY, close-on-exec); closed with the last reference.
class OpenDirectory {
 public:
  explicit OpenDirectory(int fd) : fd_(fd) {}
  ~OpenDirectory();
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};
using DirectoryHandle = std::shared_ptr<const OpenDirectory>;

// Opens the directory `path` itself, refusing a link in its last component.
std::variant<DirectoryHandle, int> openDirectory(const std::string& path);

// Opens `relative` ("a/b"; "" is the root itself) below `root` without following links, and
// never above it: openat2 with RESOLVE_BENEATH and no links where the kernel has it, else one
// O_NOFOLLOW open per component. The errno on failure (ELOOP or EXDEV for a link).
std::variant<DirectoryHandle, int> openDirectoryBeneath(const OpenDirectory& root,
                                                        const std::string& relative);

// For a child between fork and exec (async-signal-safe): enters the directory.
inline bool enterDirectory(int fd) {
  return ::fchdir(fd) == 0;
}

}  // namespace tl::platform
