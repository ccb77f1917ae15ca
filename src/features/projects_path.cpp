// Directory confinement: only the fully resolved path counts, so links cannot lead outside.
#include "features/projects_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "core/fs.h"
#include "core/log.h"
#include "server/router.h"

namespace tl {
namespace {

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

std::string projectsBaseDir() {
  const char* configured = std::getenv("TIDE_LOOM_PROJECTS_DIR");
  if (configured && *configured) return configured;
  if (exists("/projects")) return "/projects";
  auto home = homeDir();
  std::string base = (home ? *home : std::string(".")) + "/projects";
  std::error_code ec;
  // A failure shows when it is resolved; an existing folder keeps its permissions.
  if (std::filesystem::create_directories(base, ec)) ::chmod(base.c_str(), 0755);
  return base;
}

ConfinedPath resolveSafeProjectsPath(const std::string& requested) {
  std::string base = projectsBaseDir();
  auto root = realPath(base);
  if (!root)
    return {"", "server configuration error: projects directory not found: " + base, nullptr};

  std::string target;
  if (requested.empty() || requested == ".") {
    target = *root;
  } else {
    // Joining cleans the path first, so ".." climbs lexically before links are resolved.
    std::string joined =
        requested.front() == '/' ? requested : http::cleanPath(*root + "/" + requested);
    auto resolved = realPath(joined);
    if (!resolved) return {"", "path does not exist: " + requested, nullptr};
    target = *resolved;
  }
  const std::string denied = "access denied: path must reside strictly within projects directory";
  auto refuse = [&] {
    logLine("[AUDIT] Directory traversal attempt blocked: requested='" + logValue(requested) +
            "', resolved='" + logValue(target) + "'");
    return ConfinedPath{"", denied, nullptr};
  };
  if (target != *root && target.rfind(*root + "/", 0) != 0) return refuse();

  // The checked path is free of links; it is opened so, by descriptor below the root. A link
  // that took the place of a folder since the check is refused here.
  auto rootDir = platform::openDirectory(*root);
  if (std::holds_alternative<int>(rootDir)) {
    return {"", "server configuration error: projects directory not found: " + base, nullptr};
  }
  std::string relative = target.size() > root->size() ? target.substr(root->size() + 1) : "";
  auto opened =
      platform::openDirectoryBeneath(*std::get<platform::DirectoryHandle>(rootDir), relative);
  if (auto* err = std::get_if<int>(&opened)) {
    if (*err == ENOENT || *err == ENOTDIR)
      return {"", "path does not exist: " + requested, nullptr};
    return refuse();
  }
  return {target, "", std::get<platform::DirectoryHandle>(opened)};
}

}  // namespace tl
