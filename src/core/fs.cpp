// POSIX file operations with errno texts as error messages.
#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/random.h"
#include "platform/process_table.h"

namespace tl {

std::optional<std::string> homeDir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return std::nullopt;
  return std::string(h);
}

std::string stateDir() {
  auto home = homeDir();
  if (!home) return ".tide-loom";
  std::string dir = *home;
  // A home of "/" gives "/.tide-loom", not "//.tide-loom". homeDir() never returns an empty
  // string, so back() is valid.
  if (dir.back() != '/') dir.push_back('/');
  return dir + ".tide-loom";
}

std::string stateFile(std::string_view name) {
  return stateDir() + "/" + std::string(name);
}

std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void makeDirs(const std::string& dir, unsigned mode) {
  // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". A folder that already
  // exists just makes its mkdir fail, which is ignored.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), mode);
  }
}

std::optional<std::string> atomicWriteFile(const std::string& path, std::string_view content,
                                           unsigned mode) {
  auto slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // The temporary file has to share the target's directory, since a rename replaces atomically
  // only within one file system.
  std::string tmp = dir + "/" + base + ".tmp." + randomHex(6);
  // O_EXCL refuses a name that already exists, so no other file is overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("open ") + tmp + ": " + std::strerror(errno);
  auto failWith = [&](const char* op) {
    // The text is built first because close and unlink may change errno.
    std::string msg = std::string(op) + " " + tmp + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return msg;
  };
  // Unlike the mode given to open, fchmod is not reduced by the umask.
  if (::fchmod(fd, mode) != 0) return failWith("chmod");
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failWith("write");
    off += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (::fsync(fd) != 0) return failWith("sync");
  // A delayed write error can surface here. failWith is not used because it would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    std::string msg = std::string("close ") + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return msg;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string msg = "rename " + tmp + " " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return msg;
  }
  return std::nullopt;
}

std::optional<std::string> selfExecutable() {
  return platform::executableOf(::getpid());
}

}  // namespace tl
