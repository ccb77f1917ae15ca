// Git routes. Every handler resolves the folder first (no git runs for a refused one), then
// does all of its disk and process work in one job on the pool.
#include "features/git_review.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/child_process.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/utf8.h"
#include "features/git_diff.h"
#include "features/projects_path.h"
#include "server/member_handler.h"
#include "server/pool_reply.h"

namespace tl {
using http::Context;
using http::PoolReply;
using http::Status;

namespace {

using SteadyClock = std::chrono::steady_clock;

// One request's git commands share one deadline.
class GitRunner {
 public:
  // `dir` runs git by descriptor: the folder that was checked, whatever its name leads to now.
  GitRunner(const ConfinedPath& dir, std::chrono::milliseconds limit)
      : dir_(dir.dir), deadline_(SteadyClock::now() + limit) {}

  ChildResult run(std::vector<std::string> args, bool mergeStderr = false) {
    if (SteadyClock::now() >= deadline_) {  // an earlier command used up the time
      ChildResult late;
      late.timedOut = true;
      return late;
    }
    args.insert(args.begin(), "git");
    ChildOptions options;
    options.cwdFd = dir_ ? dir_->fd() : -1;
    options.mergeStderr = mergeStderr;
    options.timeLimit = std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now()));
    return runChild(args, options);
  }

 private:
  platform::DirectoryHandle dir_;
  SteadyClock::time_point deadline_;
};

// What a failed git command reports: its own output, or why it never ran or was stopped.
std::string failureText(const ChildResult& r) {
  std::string out = trimSpace(r.output);
  if (r.startError) return out.empty() ? *r.startError : out;
  if (r.timedOut) {
    std::string note = "git did not finish in time and was stopped";
    return out.empty() ? note : out + "\n" + note;
  }
  return out;
}

bool isUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = validSequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A work tree has a .git folder with a HEAD, or a .git file pointing at one (linked work trees,
// submodules). Only looked at, never run: listing hundreds of folders must stay cheap.
bool isGitWorkTree(const std::string& dir) {
  std::string dotGit = dir + "/.git";
  struct stat st {};
  if (::stat(dotGit.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return ::stat((dotGit + "/HEAD").c_str(), &st) == 0;
  if (!S_ISREG(st.st_mode)) return false;
  char head[8] = {};
  std::ifstream in(dotGit, std::ios::binary);
  in.read(head, sizeof head);
  return in.gcount() == sizeof head && std::string_view(head, sizeof head) == "gitdir: ";
}

}  // namespace

std::string buildGitReview(const ConfinedPath& confined, std::chrono::milliseconds timeLimit) {
  GitRunner git(confined, timeLimit);
  const std::string& dir = confined.path;
  GitReviewSummary summary;
  std::string diff;
  std::string status;
  std::string root = dir;
  {
    // Untracked paths are relative to the repository root, not to the folder under review.
    auto top = git.run({"rev-parse", "--show-toplevel"});
    if (top.timedOut || top.startError) summary.gitError = "git 실행 실패: " + failureText(top);
    if (!top.ok() && !top.timedOut && !top.startError) {
      // No repository here: no branch, no diff and no status to make up.
      summary.repository = false;
      std::string body;
      summary.appendJson(body);
      return body;
    }
    if (top.ok() && !trimView(top.output).empty()) {
      std::string_view t = top.output;
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
      // A repository that begins above the projects directory (a home folder kept in git) is
      // not read from its root: nothing outside the projects directory reaches a reply.
      auto projects = resolveSafeProjectsPath("");
      if (projects.ok() &&
          (t == projects.path || t.substr(0, projects.path.size() + 1) == projects.path + "/")) {
        root = std::string(t);
      }
    }
    auto branch = git.run({"rev-parse", "--abbrev-ref", "HEAD"});
    summary.branch = branch.timedOut ? std::string() : trimSpace(branch.output);
    if (summary.branch.empty()) summary.branch = "main";
    // Fixed prefixes, no colour and no external diff program whatever the user's git config
    // says: the parser reads git's own format.
    auto d = git.run({"diff", "--no-color", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/",
                      "-U3", "HEAD"});
    if (!d.ok() && !d.timedOut) {
      // A repository without commits has no HEAD: the plain working-tree diff instead.
      d = git.run(
          {"diff", "--no-color", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/", "-U3"});
    }
    if (!d.timedOut) diff = std::move(d.output);
    auto s = git.run({"status", "--porcelain"});
    if (!s.timedOut) status = std::move(s.output);
    for (const auto* r : {&branch, &d, &s}) {
      if (summary.gitError.empty() && (r->timedOut || r->startError))
        summary.gitError = "git 실행 실패: " + failureText(*r);
    }
  }
  std::string body;
  {
    ParsedDiff parsed = parseGitDiff(diff, status, untrackedFilesUnder(root));
    summary.files = std::move(parsed.files);
    summary.totalAdditions = parsed.totalAdditions;
    summary.totalDeletions = parsed.totalDeletions;
    summary.suggestedCommitMessage = generateCommitMessage(summary.files);
    summary.appendJson(body);
    // The patches point into `diff` and `parsed`: both go only after the reply is written.
  }
  return body;
}

std::vector<GitProject> findGitProjects(const std::string& root) {
  std::vector<GitProject> found;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return found;
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  std::size_t scanned = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (++scanned > kMaxScannedProjectEntries) break;
    std::string name = entry->d_name;
    if (name == "." || name == ".." || !isUtf8(name)) continue;
    char buf[PATH_MAX];
    if (!::realpath((prefix + name).c_str(), buf)) continue;
    std::string resolved = buf;
    // A link that leads out of the projects folder is not offered: the review would refuse it.
    if (!resolved.starts_with(prefix) || resolved.size() == prefix.size()) continue;
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!isGitWorkTree(resolved)) continue;
    found.push_back({std::move(name), std::move(resolved)});
  }
  std::sort(found.begin(), found.end(),
            [](const GitProject& a, const GitProject& b) { return a.name < b.name; });
  if (found.size() > kMaxGitProjects) found.resize(kMaxGitProjects);
  return found;
}

void GitReview::registerRoutes(http::RouteTable& routes) {
  using http::Access;
  routes.add("GET", "/api/git/projects", Access::Token,
             http::bindHandler(this, &GitReview::handleGitProjects));
  routes.add("GET", "/api/git/status", Access::Token,
             http::bindHandler(this, &GitReview::handleGitStatus));
  routes.add("GET", "/api/git/review", Access::Token,
             http::bindHandler(this, &GitReview::handleGitReview));
  routes.add("POST", "/api/git/commit", Access::Token,
             http::bindHandler(this, &GitReview::handleGitCommit));
}

boost::asio::awaitable<void> GitReview::handleGitProjects(Context& ctx) {
  auto work = []() -> PoolReply {
    auto root = resolveSafeProjectsPath("");
    if (!root.ok()) return PoolReply::error(Status::bad_request, root.error);
    json::Writer w;
    w.beginArray();
    for (const auto& p : findGitProjects(root.path)) {
      w.beginObject().field("name", p.name).field("path", p.path).endObject();
    }
    w.endArray();
    return PoolReply::json(w.take());
  };
  co_await http::replyFromPool(services_.pool, ctx, work);
}

boost::asio::awaitable<void> GitReview::handleGitStatus(Context& ctx) {
  std::string requested = ctx.query("path");
  auto limit = timeLimit();
  auto work = [&requested, limit]() -> PoolReply {
    auto dir = resolveSafeProjectsPath(requested);
    if (!dir.ok()) return PoolReply::error(Status::bad_request, dir.error);
    GitRunner git(dir, limit);
    auto r = git.run({"status", "--short"});
    // A git that is missing or was stopped has told nothing: that is a failure, never "clean".
    if (r.timedOut || r.startError) {
      return PoolReply::error(Status::internal_server_error,
                              http::detailBody("git status 실패: " + failureText(r)));
    }
    std::string out = std::move(r.output);
    // Outside a repository git fails with nothing on its output: that is no clean tree.
    const bool repository = r.ok();
    json::Writer w;
    w.beginObject().field("clean", repository && trimView(out).empty()).field("status", out);
    if (!repository) w.field("repository", false);
    w.endObject();
    return PoolReply::json(w.take());
  };
  co_await http::replyFromPool(services_.pool, ctx, work);
}

boost::asio::awaitable<void> GitReview::handleGitReview(Context& ctx) {
  std::string requested = ctx.query("path");
  auto limit = timeLimit();
  auto work = [&requested, limit]() -> PoolReply {
    auto dir = resolveSafeProjectsPath(requested);
    if (!dir.ok()) return PoolReply::error(Status::bad_request, dir.error);
    return PoolReply::json(buildGitReview(dir, limit));
  };
  co_await http::replyFromPool(services_.pool, ctx, work);
}

boost::asio::awaitable<void> GitReview::handleGitCommit(Context& ctx) {
  std::string message, path;
  auto err = json::decodeObject(ctx.req.body(), "gitCommitRequest",
                                [&](auto& r) { r.get("message", message).get("path", path); });
  if (err) {
    http::replyError(ctx, Status::bad_request, err->message);
    co_return;
  }
  if (trimView(message).empty()) {
    http::replyError(ctx, Status::bad_request, R"({"detail":"커밋 메시지를 입력해 주세요."})");
    co_return;
  }
  auto limit = timeLimit();
  auto work = [&message, &path, limit]() -> PoolReply {
    auto dir = resolveSafeProjectsPath(path);
    if (!dir.ok()) return PoolReply::error(Status::bad_request, dir.error);
    GitRunner git(dir, limit);
    auto add = git.run({"add", "-A"}, true);
    if (!add.ok()) {
      return PoolReply::error(Status::internal_server_error,
                              http::detailBody("git add 실패: " + failureText(add)));
    }
    auto commit = git.run({"commit", "-m", message}, true);
    if (!commit.ok()) {
      return PoolReply::error(Status::internal_server_error,
                              http::detailBody("git commit 실패: " + failureText(commit)));
    }
    json::Writer w;
    w.beginObject().field("message", "성공적으로 커밋되었습니다.").field("ok", true).endObject();
    return PoolReply::json(w.take());
  };
  co_await http::replyFromPool(services_.pool, ctx, work);
}

}  // namespace tl
