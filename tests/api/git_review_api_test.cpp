// Git review and commit against real repositories in temporary folders: the repository list of
// the projects folder, every kind of change, a subdirectory, a repository without commits, odd
// file names, refused folders, a machine without git, a git that hangs, and commits that
// succeed or fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "api/api_support.h"
#include "app/server.h"
#include "core/text.h"
#include "features/git_review.h"

namespace tl::test {
namespace {

// Each test builds its folders under `projects`, sends requests to the running daemon and compares
// the reply with what git made of the folder. The git that runs is the machine's own, unless a
// test puts the folder from fakeGit() at the front of PATH, so repo() and sh() have to come before
// any change of PATH that hides the real one.
class GitReviewApiTest : public ApiFixture {
 protected:
  void configureEnvironment() override {
    // Commits need an author; the temporary HOME has no git configuration.
    setEnv("GIT_AUTHOR_NAME", "Tide Test");
    setEnv("GIT_AUTHOR_EMAIL", "tide@example.invalid");
    setEnv("GIT_COMMITTER_NAME", "Tide Test");
    setEnv("GIT_COMMITTER_EMAIL", "tide@example.invalid");
    // Keeps git from reading the system-wide configuration, so settings of the machine cannot
    // change the output these tests compare.
    setEnv("GIT_CONFIG_NOSYSTEM", "1");
  }

  // Runs a shell line in `dir` (test set-up only).
  void sh(const std::string& dir, const std::string& line) {
    // The braces group the whole line, so the redirect covers every command in it and not just the
    // last. The folder stands in single quotes: spaces, `&`, `"` and line breaks in its name are
    // fine, but a name with a single quote would break the command.
    std::string cmd = "cd '" + dir + "' && { " + line + "; } >/dev/null 2>&1";
    // A fatal assertion in a helper leaves only the helper. The calling test goes on, so a failed
    // set-up shows first here and then as later mismatches.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << line;
  }

  // Creates `projects/name` and returns its path. The branch is named explicitly because the tests
  // expect "main" whatever git's default is. With `commit` false HEAD points to a branch that has
  // no commit yet, which is the state the fallback diff and the project list are tested with.
  std::string repo(const std::string& name, bool commit = true) {
    std::string dir = projects / name;
    std::filesystem::create_directories(dir);
    sh(dir, "git init -q -b main");
    if (commit) sh(dir, "git commit -q --allow-empty -m init");
    return dir;
  }

  // Percent-encodes a query value byte by byte and leaves `/` as it is: "sp ace" becomes
  // "sp%20ace". The loop variable is unsigned because std::isalnum is undefined for negative
  // values, and a signed byte of UTF-8 text would also print as more than two hex digits.
  static std::string enc(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
        out.push_back(static_cast<char>(c));
      } else {
        // Room for the percent sign, two hex digits and the terminating zero.
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  }

  // The status check is not fatal: after a refusal the test reports the body and still tries to
  // parse it.
  boost::json::value review(const std::string& path) {
    auto res = authed("GET", "/api/git/review?path=" + enc(path));
    EXPECT_EQ(res.status, 200) << res.body;
    return parseJson(res.body);
  }

  // The review's files by path.
  static std::map<std::string, boost::json::value> byPath(const boost::json::value& r) {
    std::map<std::string, boost::json::value> out;
    // `files` is null and not an empty array when nothing changed, so a clean reply gives an empty
    // map. Two entries with the same path would fall into one here, which is why the size of the
    // map is worth checking.
    if (r.at("files").is_array()) {
      for (auto& f : r.at("files").as_array()) out[str(f, "file_path")] = f;
    }
    return out;
  }

  // A folder holding a stand-in `git` that records its calls and runs `script`.
  std::string fakeGit(const std::string& script) {
    // The caller has to put the returned folder at the front of PATH. The calls go to `git-calls`
    // in the temporary home, a file that does not exist until the first call, so its absence shows
    // that git was never started. A second call of this helper replaces the script.
    std::string dir = home / "fakebin";
    std::filesystem::create_directories(dir);
    std::string path = dir + "/git";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << (home / "git-calls") << "'\n"
                        << script << "\n";
    ::chmod(path.c_str(), 0755);
    return dir;
  }
};

// What one changed file should look like in the reply. The patch is compared as a prefix, so an
// entry can give just the opening of a longer diff.
struct FileWant {
  std::string status;
  long long additions, deletions;
  std::string patch;  // "*" for any
};

TEST_F(GitReviewApiTest, EveryKindOfChange) {
  auto dir = repo("r");
  // The base commit that the next step changes. Backslashes are doubled so that the shell's printf
  // sees them. The zero byte makes git treat bin.dat as binary, and the command substitution
  // builds a file name with a line break inside.
  sh(dir,
     "printf 'keep\\nold\\n' > mod.txt && printf 'x\\n' > del.txt && "
     "printf 'same\\n' > before.txt && printf '\\000\\001' > bin.dat && "
     "printf 'a\\n' > 'sp ace.txt' && printf 'q\\n' > \"$(printf 'new\\nline')\" && "
     "git add -A && git commit -qm base");
  // Gives the files different kinds of change: edits left in the working tree, a deletion and a
  // rename that are already staged, a new staged file, and several files git does not track.
  sh(dir,
     "printf 'keep\\nnew\\n' > mod.txt && git rm -q del.txt && git mv before.txt after.txt"
     " && printf '\\000\\002' > bin.dat && printf 'a\\nb\\n' > 'sp ace.txt' && "
     "printf 'q\\nr\\n' > \"$(printf 'new\\nline')\" && printf '1\\n++2\\n' > staged.txt && "
     "git add staged.txt && printf 'u1\\nu2\\nu3\\n' > untracked.txt && : > empty.txt && "
     "ln -s /etc/passwd link && printf 'z\\n' > \"$(printf 'un\\ntracked')\"");
  auto r = review(dir);
  auto files = byPath(r);
  // Untracked text is counted by splitting at line breaks, so the empty piece after the last one
  // counts too: "u1\nu2\nu3\n" gives 4 additions and a patch ending in a bare "+", and an empty
  // file gives 1. The rename appears under its new name only, as MODIFIED.
  std::map<std::string, FileWant> want = {
      {"mod.txt", {"MODIFIED", 1, 1, "@@ -1,2 +1,2 @@\n keep\n-old\n+new"}},
      {"del.txt", {"DELETED", 0, 1, "*"}},
      {"after.txt", {"MODIFIED", 0, 0, ""}},
      {"bin.dat", {"MODIFIED", 0, 0, ""}},
      {"sp ace.txt", {"MODIFIED", 1, 0, "*"}},
      {"new\nline", {"MODIFIED", 1, 0, "*"}},
      // "++2" shows as "+++2": kept in the patch, not counted.
      {"staged.txt", {"ADDED", 1, 0, "@@ -0,0 +1,2 @@\n+1\n+++2"}},
      {"untracked.txt", {"UNTRACKED", 4, 0, "+u1\n+u2\n+u3\n+"}},
      {"empty.txt", {"UNTRACKED", 1, 0, "+"}},
      {"link", {"UNTRACKED", 0, 0, ""}},  // a symbolic link is not followed
      {"un\ntracked", {"UNTRACKED", 2, 0, "+z\n+"}},
  };
  // Fatal, and before the loop: the loop looks up wanted paths only, so an extra entry such as
  // before.txt would otherwise go unnoticed until the totals.
  ASSERT_EQ(files.size(), want.size()) << jsonText(r);
  // The totals are summed from the table, 11 additions and 2 deletions here, so a changed row
  // needs no second edit.
  long long adds = 0, dels = 0;
  for (const auto& [path, w] : want) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(files.contains(path));
    const auto& f = files[path];
    EXPECT_EQ(str(f, "status"), w.status);
    EXPECT_EQ(f.at("additions").as_int64(), w.additions);
    EXPECT_EQ(f.at("deletions").as_int64(), w.deletions);
    std::string patch = str(f, "patch");
    if (w.patch != "*") EXPECT_EQ(patch.substr(0, w.patch.size()), w.patch);
    adds += w.additions;
    dels += w.deletions;
  }
  EXPECT_EQ(r.at("total_files").as_int64(), static_cast<long long>(want.size()));
  EXPECT_EQ(r.at("total_additions").as_int64(), adds);
  EXPECT_EQ(r.at("total_deletions").as_int64(), dels);
  EXPECT_EQ(str(r, "branch"), "main");
  EXPECT_EQ(str(r, "suggested_commit_message"),
            "feat(workspace): synchronize changes across 11 files");
  // The keys are compared in sequence, so this also holds the order in which the reply writes its
  // fields.
  EXPECT_EQ(keysOf(r),
            (std::vector<std::string>{"total_files", "total_additions", "total_deletions", "files",
                                      "branch", "suggested_commit_message"}));
}

TEST_F(GitReviewApiTest, OneFileMessagesAndACleanReview) {
  auto dir = repo("one");
  // The folder is named relative to the projects folder here, while review(dir) passes the full
  // path. Both forms have to reach the same repository.
  auto res = authed("GET", "/api/git/review?path=one");
  EXPECT_EQ(
      res.body,
      R"j({"total_files":0,"total_additions":0,"total_deletions":0,"files":null,"branch":"main","suggested_commit_message":"chore: update workspace (clean)"})j"
      "\n");
  EXPECT_EQ(authed("GET", "/api/git/status?path=one").body, R"({"clean":true,"status":""})"
                                                            "\n");

  // The file is committed first and then edited, so the review sees exactly one modified file. It
  // lies in a folder called notes to show that the scope "plan" in the suggested message matches
  // the file's name and not its folder.
  sh(dir,
     "mkdir notes && printf 'a\\nb\\n' > notes/plan.txt && git add -A && git commit -qm p "
     "&& printf 'a\\nc\\n' > notes/plan.txt");
  auto r = review(dir);
  EXPECT_EQ(str(r, "suggested_commit_message"), "refactor(plan): update plan.txt");
  EXPECT_EQ(str(r.at("files").at(0), "patch").substr(0, 2), "@@");
  res = authed("GET", "/api/git/status?path=" + enc(dir));
  // Git's short status has two columns, index and working tree. The blank first column says the
  // edit is not staged, so the leading space must survive into the reply.
  EXPECT_EQ(res.body, R"({"clean":false,"status":" M notes/plan.txt\n"})"
                      "\n");

  // plan.txt is still modified, so with the two new folders the message counts 3.
  sh(dir, "mkdir -p server components && echo 1 > server/a.go && echo 2 > components/B.tsx");
  EXPECT_EQ(str(review(dir), "suggested_commit_message"),
            "feat(core): integrate Wickerhall full-stack features (3 files updated)");
}

TEST_F(GitReviewApiTest, SubdirectoryReviewReadsUntrackedFilesFromTheRoot) {
  auto dir = repo("sub");
  sh(dir, "mkdir -p pkg/inner && printf 'one\\ntwo\\n' > pkg/inner/new.txt");
  // Paths in the reply start at the repository's root even when a folder below it is reviewed.
  // That is why the keys looked up here begin with "pkg/".
  auto r = review(dir + "/pkg/inner");
  auto files = byPath(r);
  ASSERT_TRUE(files.contains("pkg/")) << jsonText(r);  // git names the untracked folder
  // Once pkg holds a tracked file, git looks inside it and names the deepest folder that is wholly
  // untracked, now pkg/inner/.
  sh(dir, "printf 'x\\n' > pkg/keep && git add pkg/keep && git commit -qm k");
  r = review(dir + "/pkg");
  files = byPath(r);
  ASSERT_TRUE(files.contains("pkg/inner/")) << jsonText(r);
  // With new.txt committed, pkg/inner has a tracked file too, so git names u.txt itself and its
  // content can be read. Joined to the reviewed folder, the path would become
  // pkg/inner/pkg/inner/u.txt and nothing would be found.
  sh(dir, "git add pkg/inner/new.txt && git commit -qm n && printf 'u\\nv\\n' > pkg/inner/u.txt");
  r = review(dir + "/pkg/inner");
  files = byPath(r);
  ASSERT_TRUE(files.contains("pkg/inner/u.txt")) << jsonText(r);
  EXPECT_EQ(files["pkg/inner/u.txt"].at("additions").as_int64(), 3);
  EXPECT_EQ(str(files["pkg/inner/u.txt"], "patch"), "+u\n+v\n+");
}

TEST_F(GitReviewApiTest, RepositoryAboveTheProjectsDirectoryIsNotReadFromItsRoot) {
  // The projects directory lies inside a repository that holds an untracked secret.
  std::string outer = home / "outer";
  std::filesystem::create_directories(outer + "/projects/app");
  sh(outer,
     "git init -q -b main && git commit -q --allow-empty -m init && "
     "printf 'secret\\n' > secret.txt && printf 'a\\n' > projects/app/x.txt");
  // The server is already running at this point, so the test relies on the variable being looked
  // up when a request comes in.
  setEnv("TIDE_LOOM_PROJECTS_DIR", (outer + "/projects").c_str());
  auto files = byPath(review("app"));
  ASSERT_TRUE(files.contains("secret.txt"));
  // The file is listed, since git reports it, but its content stays out of the reply. Had it been
  // read, "secret\n" would count as 2 additions.
  EXPECT_EQ(files["secret.txt"].at("additions").as_int64(), 0);
  EXPECT_EQ(str(files["secret.txt"], "patch"), "");
}

TEST_F(GitReviewApiTest, RepositoryWithoutCommitsFallsBackToTheWorkingTreeDiff) {
  auto dir = repo("fresh", false);
  // tracked.txt is staged with one line and then gets a second. There is no HEAD to compare with,
  // so the diff is taken between index and working tree: one addition, MODIFIED, and not two lines
  // of a new file.
  sh(dir,
     "printf 'a\\n' > tracked.txt && git add tracked.txt && printf 'a\\nb\\n' > tracked.txt"
     " && printf 'n\\n' > loose.txt");
  auto r = review(dir);
  auto files = byPath(r);
  ASSERT_EQ(files.size(), 2u) << jsonText(r);
  EXPECT_EQ(str(files["tracked.txt"], "status"), "MODIFIED");
  EXPECT_EQ(files["tracked.txt"].at("additions").as_int64(), 1);
  EXPECT_EQ(str(files["loose.txt"], "status"), "UNTRACKED");
  EXPECT_EQ(str(r, "branch"), "HEAD");  // git's own answer for a branch without commits
}

TEST_F(GitReviewApiTest, RefusedFoldersRunNoGit) {
  // The folder has to exist, so that its refusal can only come from where it lies.
  std::filesystem::create_directories(home / "outside");
  std::string bin = fakeGit("exit 0");
  // The old PATH stays behind the fake folder, so other programs are still found.
  setEnv("PATH", (bin + ":" + envValue("PATH")).c_str());
  struct Case {
    std::string path;
    std::string reply;
  } cases[] = {
      {"..", "access denied: path must reside strictly within projects directory\n"},
      {home / "outside", "access denied: path must reside strictly within projects directory\n"},
      {"missing", "path does not exist: missing\n"},
  };
  // Three paths on three routes make nine requests. The replies repeat the path as it was sent,
  // and the commit carries a valid message so that the folder is what gets it refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (std::string route : {"status", "review"}) {
      auto res = authed("GET", "/api/git/" + route + "?path=" + enc(c.path));
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, c.reply);
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    }
    auto res = authed("POST", "/api/git/commit", jsonText({{"message", "m"}, {"path", c.path}}));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.reply);
  }
  // The fake git writes this file on its first call, so one started process in any of the requests
  // would show.
  EXPECT_FALSE(pathExists(home / "git-calls"));
}

// A folder in no repository is said to be none (no made-up branch, never "clean"); without git
// at all nothing can be told: the status is a failure and the review says why it is empty.
TEST_F(GitReviewApiTest, NoRepositoryIsSaidAndNoGitIsAFailure) {
  std::filesystem::create_directories(projects / "plain");
  // Outside a repository the reply carries `repository` in place of a suggested message.
  EXPECT_EQ(
      authed("GET", "/api/git/review?path=plain").body,
      R"j({"total_files":0,"total_additions":0,"total_deletions":0,"files":null,"branch":"","repository":false})j"
      "\n");
  EXPECT_EQ(authed("GET", "/api/git/status?path=plain").body,
            R"({"clean":false,"status":"","repository":false})"
            "\n");

  // A raw string, so the backslashes stay: the text is already escaped as it appears inside the
  // JSON bodies below.
  const std::string noGit = R"(exec: \"git\": executable file not found in $PATH)";
  // Has to run before PATH changes, because making the repository needs the real git.
  repo("r");
  setEnv("PATH", "/nonexistent-tide-loom-test");
  EXPECT_EQ(
      authed("GET", "/api/git/review?path=r").body,
      R"j({"total_files":0,"total_additions":0,"total_deletions":0,"files":null,"branch":"main","suggested_commit_message":"chore: update workspace (clean)","git_error":"git 실행 실패: )j" +
          noGit + "\"}\n");
  // The same missing program is a 500 here, while the review above answers 200 and puts the reason
  // in `git_error`.
  auto status = authed("GET", "/api/git/status?path=r");
  EXPECT_EQ(status.status, 500);
  EXPECT_EQ(status.body, R"({"detail":"git status 실패: )" + noGit + "\"}\n");
  // Staging is the first step of a commit, so the error names git add.
  auto res = authed("POST", "/api/git/commit", R"({"message":"m","path":"r"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"detail":"git add 실패: exec: \"git\": executable file not found in $PATH"})"
            "\n");
}

TEST_F(GitReviewApiTest, HangingGitIsStoppedAndReportedAsAFailure) {
  repo("r");
  // What was printed before the stop has to reach the error text, hence the echo. `exec` turns the
  // shell itself into the sleep; as a child, the sleep could outlive a killed shell and keep its
  // output open.
  std::string bin = fakeGit("echo partial; exec sleep 30");
  setEnv("PATH", (bin + ":" + envValue("PATH")).c_str());
  // Short enough for a quick test, and far below the 30 seconds the fake git sleeps.
  server->gitReview().setTimeLimit(300ms);
  auto start = std::chrono::steady_clock::now();
  auto status = authed("GET", "/api/git/status?path=r");
  EXPECT_EQ(status.status, 500);
  EXPECT_EQ(status.body,
            R"({"detail":"git status 실패: partial\ngit did not finish in time and was stopped"})"
            "\n");
  auto r = review(projects / "r");
  EXPECT_EQ(str(r, "branch"), "main");
  EXPECT_TRUE(r.at("files").is_null());
  EXPECT_EQ(str(r, "git_error"),
            "git 실행 실패: partial\ngit did not finish in time and was stopped");
  auto res = authed("POST", "/api/git/commit", R"({"message":"m","path":"r"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"detail":"git add 실패: partial\ngit did not finish in time and was stopped"})"
            "\n");
  // Waiting for even one of the fake runs to end by itself would take 30 seconds and break this
  // bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The daemon stays responsive while git hangs.
  EXPECT_EQ(get("/healthz").status, 200);
}

TEST_F(GitReviewApiTest, CommitRepliesAndEffects) {
  auto dir = repo("c");
  // A blank message is refused before the folder is looked at.
  struct Case {
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {R"({"message":"  \n\t","path":"../nowhere"})", 400,
       R"({"detail":"커밋 메시지를 입력해 주세요."})"
       "\n"},
      {R"({"path":"c"})", 400,
       R"({"detail":"커밋 메시지를 입력해 주세요."})"
       "\n"},
      {R"({"message":1})", 400,
       "json: cannot unmarshal number into Go struct field gitCommitRequest.message of type "
       "string\n"},
      {"{", 400, "unexpected EOF\n"},
  };
  // The first body has a path outside the projects folder as well, and the message error has to
  // win. The refusals are sent as plain text, even those whose body is JSON.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = authed("POST", "/api/git/commit", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  }

  // The file is left untracked on purpose: the commit route has to stage it by itself.
  sh(dir, "printf 'x\\n' > a.txt");
  auto res = authed("POST", "/api/git/commit", R"({"message":" feat: add a \n","path":"c"})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"message":"성공적으로 커밋되었습니다.","ok":true})"
                      "\n");
  std::string logFile = home / "log.txt";
  // The inner redirect takes precedence over the one sh() adds around the line. The file lies
  // outside the repository, so it does not become a change that the next commit would pick up.
  sh(dir, "git log -1 --format=%B > '" + logFile + "'");
  EXPECT_NE(readWholeFile(logFile).find(" feat: add a"), std::string::npos);  // sent untrimmed

  // Nothing left to commit: git's own words after the prefix.
  res = authed("POST", "/api/git/commit", R"({"message":"again","path":"c"})");
  // The commit before took the whole tree, so git exits with an error.
  EXPECT_EQ(res.status, 500);
  auto detail = str(parseJson(res.body), "detail");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(detail.rfind("git commit 실패: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("nothing to commit"), std::string::npos) << detail;
}

// The projects folder's resolved path, as the listing reports paths.
std::string resolvedProjects(const std::string& p) {
  // canonical() resolves symbolic links on the way to the folder and throws if it does not exist,
  // so the folder has to be there first.
  return std::filesystem::canonical(p).string();
}

TEST_F(GitReviewApiTest, ProjectsListsTheRepositoriesDirectlyUnderTheProjectsFolder) {
  const std::string odd = "we<ird> & \"q\" 한글";
  const std::string newline = "new\nline";
  repo("beta");
  repo("alpha", false);  // no commits yet: still a work tree
  repo(odd);
  repo(newline);
  // Needs the commit that repo() made in beta, since the new work tree is checked out from it.
  sh(projects / "beta", "git worktree add -q ../linked");  // a .git file, not a folder
  std::filesystem::create_directories(projects / "plain/inner");
  sh(projects / "plain/inner", "git init -q -b main");  // not a direct child
  std::ofstream(projects / "file.txt") << "x";
  std::filesystem::create_directories(projects / "fake/.git");  // a .git without HEAD
  std::string outside = home / "outside-repo";
  std::filesystem::create_directories(outside);
  sh(outside, "git init -q -b main");
  // A link that leads out of the projects folder is left out, though its target is a real
  // repository. The link on the next line stays inside and is listed under its own name with the
  // path of its target.
  std::filesystem::create_directory_symlink(outside, projects / "escape");
  std::filesystem::create_directory_symlink(projects / "beta", projects / "zeta-link");
  // The byte 0xff is not valid UTF-8. The folder gets a .git with a HEAD, so the name is the one
  // thing that keeps it off the list.
  std::string badName = std::string(projects / "bad") + "\xff";
  std::filesystem::create_directories(badName + "/.git");
  std::ofstream(badName + "/.git/HEAD") << "ref: refs/heads/main\n";

  auto res = authed("GET", "/api/git/projects");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  std::string root = resolvedProjects(projects.path());
  // Sorted by name, not by the order of creation: beta was made before alpha.
  std::vector<std::pair<std::string, std::string>> want = {
      {"alpha", root + "/alpha"},      {"beta", root + "/beta"}, {"linked", root + "/linked"},
      {newline, root + "/" + newline}, {odd, root + "/" + odd},  {"zeta-link", root + "/beta"},
  };
  auto list = parseJson(res.body);
  ASSERT_TRUE(list.is_array()) << res.body;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : list.as_array()) {
    EXPECT_EQ(keysOf(p), (std::vector<std::string>{"name", "path"}));
    got.emplace_back(str(p, "name"), str(p, "path"));
  }
  EXPECT_EQ(got, want);
  // Markup characters travel escaped, as in every reply.
  EXPECT_NE(res.body.find("we\\u003cird\\u003e \\u0026"), std::string::npos) << res.body;

  // Each listed path is one the review accepts.
  sh(projects / odd, "printf 'x\\n' > a.txt");
  auto r = review(root + "/" + odd);
  EXPECT_EQ(r.at("total_files").as_int64(), 1);
}

TEST_F(GitReviewApiTest, ProjectsListIsBoundedAndGuarded) {
  // Folders that look like repositories to the listing, made without running git 520 times.
  for (int i = 0; i < 520; ++i) {
    char name[16];
    // Three digits make text order equal to number order; unpadded, r10 would sort before r2 and
    // the names at both ends of the list could not be predicted.
    std::snprintf(name, sizeof name, "r%03d", i);
    std::filesystem::create_directories(projects / name + "/.git");
    std::ofstream(projects / name + "/.git/HEAD") << "ref: refs/heads/main\n";
  }
  auto list = parseJson(authed("GET", "/api/git/projects").body);
  ASSERT_TRUE(list.is_array());
  // The list has to be sorted before it is cut. Folders are read in no fixed order, so cutting
  // first would leave an arbitrary choice instead of r000 to r499.
  ASSERT_EQ(list.as_array().size(), kMaxGitProjects);
  EXPECT_EQ(str(list.as_array().front(), "name"), "r000");
  EXPECT_EQ(str(list.as_array().back(), "name"), "r499");

  EXPECT_EQ(get("/api/git/projects").status, 401);

  std::filesystem::remove_all(projects / "r000");
  setEnv("TIDE_LOOM_PROJECTS_DIR", (home / "no-such-folder").c_str());
  auto res = authed("GET", "/api/git/projects");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "server configuration error: projects directory not found: " +
                          std::string(home / "no-such-folder") + "\n");

  // An empty projects folder lists nothing.
  std::filesystem::create_directories(home / "empty-projects");
  setEnv("TIDE_LOOM_PROJECTS_DIR", (home / "empty-projects").c_str());
  // An empty array here, unlike the review's `files`, which is null when there is nothing to show.
  EXPECT_EQ(authed("GET", "/api/git/projects").body, "[]\n");
}

}  // namespace
}  // namespace tl::test
