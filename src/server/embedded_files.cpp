// Lookups in the embedded file trees; the trees hold a handful of files, so a scan is enough.
#include "server/embedded_files.h"

namespace tl {

const EmbeddedFile* EmbeddedTree::find(std::string_view path) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (files[i].path == path) return &files[i];
  }
  return nullptr;
}

bool EmbeddedTree::isDirectory(std::string_view path) const {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view p = files[i].path;
    if (path.empty()) return true;
    if (p.size() > path.size() && p[path.size()] == '/' && p.starts_with(path)) return true;
  }
  return false;
}

}  // namespace tl
