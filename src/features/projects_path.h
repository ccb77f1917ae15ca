// Confinement of client-named directories to the projects directory.
#pragma once

#include <string>

#include "platform/directory_beneath.h"

namespace tl {

struct ConfinedPath {
  std::string path;   // resolved, absolute, free of links; set on success
  std::string error;  // set on refusal
  // The folder itself, opened below the root without following links once `path` was checked:
  // programs and git start in it by descriptor, so swapping a folder for a link later changes
  // nothing. Set on success.
  platform::DirectoryHandle dir;
  bool ok() const { return error.empty(); }
};

// The projects directory as configured: TIDE_LOOM_PROJECTS_DIR, else /projects when it exists,
// else ~/projects (created on demand).
std::string projectsBaseDir();

// Resolves `requested` ("" and "." mean the root; relative paths are taken under the root)
// through symbolic links and accepts it only inside the resolved root, then opens it there.
ConfinedPath resolveSafeProjectsPath(const std::string& requested);

}  // namespace tl
