// Store files: keep-aside on load, serialised atomic saves with the file's mode preserved.
#include "core/json_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/fs.h"
#include "core/json_pretty.h"
#include "core/log.h"
#include "core/text.h"

namespace tl {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// `<path>.corrupt-<unix time>`, with a counter only when a copy set aside in the same second
// already has that name.
std::string asideName(const std::string& path) {
  std::string base =
      path + ".corrupt-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string name = base;
  for (int n = 1; exists(name) && n < 1000; ++n) name = base + "." + std::to_string(n);
  return name;
}

// The rename of the store is durable only once its folder is flushed too.
void syncParentDir(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Temporary files of saves that a crash cut short: `<name>.tmp.<random>` beside the store.
void removeLeftoverTemporaries(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() > prefix.size() && name.starts_with(prefix)) {
      ::unlink((dir + "/" + std::string(name)).c_str());
    }
  }
  ::closedir(d);
}

}  // namespace

JsonStoreFile::JsonStoreFile(std::string path) : path_(std::move(path)) {}

std::optional<std::string> JsonStoreFile::loadOrSetAside(
    const std::function<bool(std::string_view)>& parses) {
  removeLeftoverTemporaries(path_);
  if (!exists(path_)) return std::nullopt;
  auto content = readFile(path_);
  if (content && parses(*content)) return content;
  std::string aside = asideName(path_);
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    logLine("Store file " + logValue(path_) +
            " does not parse and could not be kept aside: " + errnoText(errno));
    return std::nullopt;
  }
  ::chmod(aside.c_str(), 0600);
  logLine("Store file " + logValue(path_) + " does not parse; kept aside as " + logValue(aside) +
          " and started afresh");
  return std::nullopt;
}

std::optional<std::string> JsonStoreFile::save(std::uint64_t ticket,
                                               const std::function<std::string()>& snapshot) {
  auto lastResult = [this] {
    std::lock_guard lock(resultMu_);
    return lastError_;
  };
  if (written_.load() >= ticket) return lastResult();
  std::lock_guard lock(saveMu_);
  if (written_.load() >= ticket) return lastResult();
  // Every change noted up to now is already made: the snapshot taken next includes them all.
  std::uint64_t covers = requested_.load();
  std::string content = snapshot();
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  auto err = atomicWriteFile(path_, content, mode);
  if (!err) syncParentDir(path_);
  ++writes_;
  {
    std::lock_guard resultLock(resultMu_);
    lastError_ = err;
  }
  written_.store(covers);
  return err;
}

std::string storeText(std::string_view compactJson) {
  return json::prettyPrint(compactJson);
}

}  // namespace tl
