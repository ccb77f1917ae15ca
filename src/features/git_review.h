// Git review and commit of a project folder: a short status, the working-tree diff split per
// file with a suggested commit message, and a commit of everything. git runs as a child
// process on the blocking-work pool, in the confined folder, under a time limit.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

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

  boost::asio::awaitable<void> handleGitStatus(http::Context& ctx);
  boost::asio::awaitable<void> handleGitReview(http::Context& ctx);
  boost::asio::awaitable<void> handleGitCommit(http::Context& ctx);

 private:
  std::chrono::milliseconds timeLimit() const { return std::chrono::milliseconds(timeLimitMs_); }

  Services& services_;
  std::atomic<std::chrono::milliseconds::rep> timeLimitMs_{60000};
};

// The review reply (GitReviewSummary JSON) of the repository that contains `dir`, running git
// there. Blocking; exposed for benchmarks.
std::string buildGitReview(const std::string& dir, std::chrono::milliseconds timeLimit);

}  // namespace tl
