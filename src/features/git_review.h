// Git review and commit of a project folder: the repositories the projects folder holds, a short
// status, the working-tree diff split per file with a suggested commit message, and a commit of
// everything. git runs as a child process on the blocking-work pool, in the confined folder,
// under a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "features/projects_path.h"
#include "server/route_table.h"
#include "server/services.h"

namespace tl {

class GitReview {
 public:
  explicit GitReview(Services& services) : services_(services) {}
  void registerRoutes(http::RouteTable& routes);

  // How long one request's git commands may take together before git is killed and the
  // request answered as if git had failed.
  void setTimeLimit(std::chrono::milliseconds limit) { timeLimitMs_ = limit.count(); }

  boost::asio::awaitable<void> handleGitProjects(http::Context& ctx);
  boost::asio::awaitable<void> handleGitStatus(http::Context& ctx);
  boost::asio::awaitable<void> handleGitReview(http::Context& ctx);
  boost::asio::awaitable<void> handleGitCommit(http::Context& ctx);

 private:
  std::chrono::milliseconds timeLimit() const { return std::chrono::milliseconds(timeLimitMs_); }

  Services& services_;
  std::atomic<std::chrono::milliseconds::rep> timeLimitMs_{60000};
};

// One repository directly under the projects folder: its folder name and resolved path.
struct GitProject {
  std::string name;
  std::string path;
};

// Upper bounds of the repository listing: entries of the projects folder looked at, and
// repositories answered (the first ones by name among those looked at).
inline constexpr std::size_t kMaxScannedProjectEntries = 20000;
inline constexpr std::size_t kMaxGitProjects = 500;

// The git work trees directly under `root` (a resolved folder), sorted by name byte for byte.
// Children that resolve outside `root` and names that are not UTF-8 (which no JSON client could
// name back) are left out. Blocking.
std::vector<GitProject> findGitProjects(const std::string& root);

// The review reply (GitReviewSummary JSON) of the repository that contains `dir`, running git
// there. Blocking; exposed for benchmarks.
std::string buildGitReview(const ConfinedPath& dir, std::chrono::milliseconds timeLimit);

}  // namespace tl
