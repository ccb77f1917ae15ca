// A JSON store file of the state directory: loaded once at start, with content that does not
// parse kept aside rather than destroyed, and saved whole by atomic replacement, one save at a
// time so the file always holds one complete snapshot.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tl {

class JsonStoreFile {
 public:
  explicit JsonStoreFile(std::string path);
  JsonStoreFile(const JsonStoreFile&) = delete;
  JsonStoreFile& operator=(const JsonStoreFile&) = delete;

  const std::string& path() const { return path_; }

  // The file's content when `parses` accepts it. A file that exists but cannot be read or does
  // not parse is renamed to `<path>.corrupt-<unix time>` (mode 0600) with a log line, so the
  // caller may seed afresh without losing what the user had. Temporary files that a save cut
  // short by a crash left behind are removed. Blocks on the disk: call it at start or on the
  // blocking-work pool.
  std::optional<std::string> loadOrSetAside(const std::function<bool(std::string_view)>& parses);

  // Takes `snapshot()` and writes it, both under this file's save lock, so saves never overlap
  // and the last one written holds the latest snapshot. The file is replaced atomically; a new
  // file gets 0600, an existing one keeps its mode; a missing folder is made (0700). Returns the
  // error text, or nullopt. Blocks on the disk: run it on the blocking-work pool.
  std::optional<std::string> save(const std::function<std::string()>& snapshot);

 private:
  void removeLeftoverTemporaries() const;
  void setAside() const;

  const std::string path_;
  std::mutex saveMu_;
};

}  // namespace tl
