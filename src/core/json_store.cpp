// Store files: set-aside of unparsable content, clean-up of interrupted saves, atomic saves.
#include "core/json_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

namespace tl {
namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkdir -p with 0700 for the folders it makes; existing folders keep their modes.
void makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  makeDirs(dirOf(dir));
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

JsonStoreFile::JsonStoreFile(std::string path) : path_(std::move(path)) {}

std::optional<std::string> JsonStoreFile::loadOrSetAside(
    const std::function<bool(std::string_view)>& parses) {
  removeLeftoverTemporaries();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;  // nothing stored yet
  auto content = readFile(path_);
  if (content && parses(*content)) return content;
  setAside();
  return std::nullopt;
}

void JsonStoreFile::setAside() const {
  std::string aside = path_ + ".corrupt-" + std::to_string(std::time(nullptr));
  // Two bad files in one second must not overwrite each other.
  struct stat st {};
  for (int n = 2; ::lstat(aside.c_str(), &st) == 0 && n < 1000; ++n) {
    aside = path_ + ".corrupt-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(n);
  }
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    logLine("Store " + logValue(path_) +
            " does not parse and could not be kept aside: " + errnoText(errno));
    return;
  }
  ::chmod(aside.c_str(), 0600);
  logLine("Store " + logValue(path_) + " does not parse; kept aside as " + logValue(aside) +
          " and started afresh");
}

void JsonStoreFile::removeLeftoverTemporaries() const {
  std::string dir = dirOf(path_);
  std::string prefix = baseOf(path_) + ".tmp.";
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

std::optional<std::string> JsonStoreFile::save(const std::function<std::string()>& snapshot) {
  std::lock_guard lock(saveMu_);
  std::string content = snapshot();
  makeDirs(dirOf(path_));
  unsigned mode = 0600;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  return atomicWriteFile(path_, content, mode);
}

}  // namespace tl
