/*
 * Lets the kernel take back memory that holds unmodified file contents. The mappings are first
 * read from /proc/self/smaps, then those that are private, read-only and without pages of their
 * own are dropped; a later access reads them from the file again. Outside Linux it does nothing.
 */
#include "core/resident_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tl {
namespace {

struct Mapping {
  std::uintptr_t start = 0, end = 0;
  bool fileReadOnly = false;  // a private, read-only view of a file
  bool changed = false;       // holds pages of its own (relocations): never dropped
};

std::vector<Mapping> readMappings() {
  std::vector<Mapping> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "Anonymous:") {
      unsigned long kb = 0;
      fields >> kb;
      // Attribute lines follow the header of their mapping, so the figure belongs to the last one
      // added.
      if (!out.empty() && kb > 0) out.back().changed = true;
      continue;
    }
    auto dash = first.find('-');
    if (dash == std::string::npos || first.back() == ':') continue;
    // "start-end perms offset dev inode path"
    std::string perms, offset, dev, inode, path;
    fields >> perms >> offset >> dev >> inode >> path;
    Mapping m;
    m.start = std::stoull(first.substr(0, dash), nullptr, 16);
    m.end = std::stoull(first.substr(dash + 1), nullptr, 16);
    // "r-xp" and "r--p" qualify; "rw-p" is writable and "r--s" is shared. Names such as [heap]
    // fail the slash test.
    m.fileReadOnly =
        !path.empty() && path[0] == '/' && perms.size() == 4 && perms[1] == '-' && perms[3] == 'p';
    out.push_back(m);
  }
  return out;
}

}  // namespace

void releaseUnusedFilePages() {
#if defined(__linux__)
  for (const Mapping& m : readMappings()) {
    // Dropping a changed private page would bring back the file's bytes and lose the changes.
    if (!m.fileReadOnly || m.changed) continue;
    void* at = reinterpret_cast<void*>(m.start);
    ::madvise(at, m.end - m.start, MADV_RANDOM);
    ::madvise(at, m.end - m.start, MADV_DONTNEED);
  }
#endif
}

}  // namespace tl
