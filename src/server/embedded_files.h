// Read-only file trees compiled into the executable: the Cockpit build and the landing page.
#pragma once

#include <cstddef>
#include <string_view>

namespace tl {

struct EmbeddedFile {
  std::string_view path;  // relative, '/'-separated, no leading '/'
  std::string_view data;
};

struct EmbeddedTree {
  const EmbeddedFile* files;
  std::size_t count;

  // The file whose path equals `path` exactly, or nullptr.
  const EmbeddedFile* find(std::string_view path) const;
  // True when some file lies below `path` + "/". One trailing '/' is ignored, and the empty path
  // (the root) is a directory whenever the tree holds any file.
  bool isDirectory(std::string_view path) const;
};

const EmbeddedTree& embeddedCockpit();  // frontend/dist
const EmbeddedTree& embeddedWebsite();  // website/

}  // namespace tl
