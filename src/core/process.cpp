// Search-path lookup: the first executable, non-directory entry wins.
#include "core/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace tl {
namespace {

// Quotes a name the way lookup errors show it: in double quotes, with escapes.
std::string quoteName(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so that c >> 4 is a valid index and bytes from 0x80 up do not compare below 0x20;
  // those are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Checks that `file` is an executable non-directory; returns the reason when it is not.
std::optional<std::string> findExecutable(const std::string& file) {
  // An empty result means success, so a caller's true branch is the failure. stat follows symbolic
  // links, so a link to a program is accepted.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "stat " + file + ": " + errnoText(errno);
  if (S_ISDIR(st.st_mode)) return errnoText(EISDIR);
  // AT_EACCESS checks with the effective user and group rather than the real ones.
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return std::nullopt;
  int err = errno;
  // These two codes are not taken as a verdict on the file. The mode bits decide instead, and any
  // one execute bit is enough: 0755 passes, 0644 ends in EACCES.
  if (err != ENOSYS && err != EPERM) return errnoText(err);
  if (st.st_mode & 0111) return std::nullopt;
  return errnoText(EACCES);
}

}  // namespace

LookupResult lookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) {
    if (auto why = findExecutable(file)) return {{}, "exec: " + quoteName(file) + ": " + *why};
    return {file, std::nullopt};
  }
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  std::vector<std::string_view> dirs;  // an empty PATH has no entries; an empty entry is "."
  for (std::size_t from = 0; !list.empty();) {
    std::size_t colon = list.find(':', from);
    // "/bin::/usr/bin" gives "/bin", "" and "/usr/bin", and a trailing colon adds a last empty
    // entry. The views point into the environment's own string, so PATH must not change during the
    // lookup.
    dirs.push_back(list.substr(from, colon == std::string_view::npos ? colon : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  for (std::string_view dir : dirs) {
    while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
    std::string candidate;
    // An empty or "." entry leaves the bare file name, which stat resolves in the current
    // directory and the check below recognises as relative.
    if (!dir.empty() && dir != ".") {
      candidate.append(dir);
      if (dir != "/") candidate += '/';
    }
    candidate += file;
    if (findExecutable(candidate)) continue;
    // A relative match ends the search with an error, even if a later entry holds the same name.
    // The candidate is not empty here, because stat fails on an empty path.
    if (candidate.front() != '/') {
      return {{},
              "exec: " + quoteName(file) +
                  ": cannot run executable found relative to current directory"};
    }
    return {candidate, std::nullopt};
  }
  return {{}, "exec: " + quoteName(file) + ": executable file not found in $PATH"};
}

}  // namespace tl
