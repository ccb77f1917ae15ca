// Finding programs on the search path, with errors worded as the Go runtime words them.
#pragma once

#include <optional>
#include <string>

namespace tl {

struct LookupResult {
  std::string path;
  std::optional<std::string> error;  // `exec: "name": reason`
};

// Finds `file` in $PATH; a name containing a slash is taken as a path and only checked.
LookupResult lookPath(const std::string& file);

}  // namespace tl
