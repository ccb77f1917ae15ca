// A JSON store file (tasks.json, accounts.json): loaded once at start, where a file that does
// not parse is kept aside rather than overwritten, and saved whole after every change with
// saves of one file serialised and each one an atomic replace.
#pragma once

#include <atomic>
#include <cstdint>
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

  // The file's content when `parses` accepts it. A missing file gives nullopt. A file that
  // exists but is unreadable or does not parse is renamed to `<path>.corrupt-<unix time>`
  // (mode 0600) with a log line, and nullopt is returned: the caller seeds a fresh store and
  // the user's old data stays on disk. Temporary files of saves a crash cut short are removed.
  std::optional<std::string> loadOrSetAside(const std::function<bool(std::string_view)>& parses);

  // Marks a change as made (call it after the change, before saving): the returned ticket is
  // satisfied by any write whose snapshot is taken after this call.
  std::uint64_t noteChange() { return ++requested_; }

  // Writes what `snapshot` returns: a temporary file beside the store, flushed and renamed over
  // it; a new file gets 0600, an existing one keeps its mode. Saves of this file never
  // interleave: one mutex covers taking the snapshot and writing it. A save whose change a
  // write already includes returns at once, and waiting saves are folded into the next write
  // (its snapshot includes their changes), so a burst of changes costs far fewer writes than
  // changes. Blocks on the disk: call it from the blocking-work pool. Returns the error text of
  // the write that included the change, or nullopt on success.
  std::optional<std::string> save(std::uint64_t ticket,
                                  const std::function<std::string()>& snapshot);
  std::optional<std::string> save(const std::function<std::string()>& snapshot) {
    return save(noteChange(), snapshot);
  }

  // How many times the file was actually written (for benchmarks and tests).
  std::uint64_t writes() const { return writes_.load(); }

 private:
  const std::string path_;
  std::mutex saveMu_;
  std::atomic<std::uint64_t> requested_{0};  // changes noted so far
  std::atomic<std::uint64_t> written_{0};    // tickets the last finished write includes
  std::mutex resultMu_;
  std::optional<std::string> lastError_;  // result of the last write (resultMu_)
  std::atomic<std::uint64_t> writes_{0};
};

// The JSON store format shared by the stores: compact JSON from json::Writer, re-indented with
// two spaces, no newline at the end.
std::string storeText(std::string_view compactJson);

}  // namespace tl
