// Confinement of client-named directories to the projects directory.
#pragma once

#include <string>

namespace tl {

struct ConfinedPath {
  std::string path;   // resolved, absolute, free of links; set on success
  std::string error;  // set on refusal
  bool ok() const { return error.empty(); }
};

// The projects directory as configured: TIDE_LOOM_PROJECTS_DIR, else /projects when it exists,
// else ~/projects (created on demand).
std::string projectsBaseDir();

// Resolves `requested` ("" and "." mean the root; relative paths are taken under the root)
// through symbolic links and accepts it only inside the resolved root.
ConfinedPath resolveSafeProjectsPath(const std::string& requested);

}  // namespace tl
