// Confinement of requested directories to the projects directory, on real folders and links.
#include "features/projects_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace tl {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

const std::string kDenied = "access denied: path must reside strictly within projects directory";

struct Outcome {
  ConfinedPath result;
  std::string log;
};

// Runs the confinement and captures what it logged.
Outcome resolve(const std::string& requested) {
  ::testing::internal::CaptureStderr();
  Outcome o{resolveSafeProjectsPath(requested), ""};
  o.log = ::testing::internal::GetCapturedStderr();
  return o;
}

std::string auditLine(const std::string& requested, const std::string& resolved) {
  return "[AUDIT] Directory traversal attempt blocked: requested='" + requested + "', resolved='" +
         resolved + "'\n";
}

// A projects root R with a sibling R-old, a folder outside, and links both ways.
class ProjectsPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp / "R";
    fs::create_directories(root + "/app/src");
    fs::create_directories(tmp / "R-old");
    fs::create_directories(tmp / "outside");
    fs::create_directory_symlink(tmp / "outside", root + "/link-out");
    fs::create_directory_symlink(root + "/app", tmp / "outside/link-in");
    fs::create_directory_symlink(root, tmp / "root-link");
  }

  struct Case {
    std::string requested;
    std::string path;   // resolved path on success
    std::string error;  // error text on refusal
    bool audited = false;
  };

  void check(const Case& c) {
    SCOPED_TRACE("requested '" + c.requested + "'");
    auto o = resolve(c.requested);
    EXPECT_EQ(o.result.path, c.path);
    EXPECT_EQ(o.result.error, c.error);
    EXPECT_EQ(o.result.ok(), c.error.empty());
    if (c.audited) {
      // Exactly one audit line, naming the request as given and where it led.
      auto at = o.log.find(auditLine(c.requested, c.path.empty() ? resolvedTarget(c) : c.path));
      EXPECT_NE(at, std::string::npos) << o.log;
      EXPECT_EQ(o.log.find("[AUDIT]", at + 1), std::string::npos) << o.log;
    } else {
      EXPECT_EQ(o.log, "");
    }
  }

  // Where a refused request leads once links are resolved.
  std::string resolvedTarget(const Case& c) const {
    std::string p = c.requested.front() == '/' ? c.requested : root + "/" + c.requested;
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
  }

  TempDir tmp;
  std::string root;
};

TEST_F(ProjectsPathTest, AcceptsOnlyPathsResolvingInsideTheRoot) {
  ScopedEnv env("TIDE_LOOM_PROJECTS_DIR", root.c_str());
  const Case cases[] = {
      {"", root, ""},
      {".", root, ""},
      {"app", root + "/app", ""},
      {"app/src", root + "/app/src", ""},
      {"app/src/../..", root, ""},
      {"./app//src/", root + "/app/src", ""},
      {root + "/app", root + "/app", ""},
      {root + "/app/src/..", root + "/app", ""},
      // A link from outside that leads in: only the resolved path counts.
      {tmp / "outside/link-in", root + "/app", ""},
      {tmp / "outside/link-in/src", root + "/app/src", ""},
      // Relative names that do not exist are reported as given.
      {"missing", "", "path does not exist: missing"},
      {"app/../missing", "", "path does not exist: app/../missing"},
      {tmp / "nowhere", "", "path does not exist: " + (tmp / "nowhere")},
      // Climbing out, by name or through a link inside the root, is refused and audited.
      {"..", "", kDenied, true},
      {"app/../..", "", kDenied, true},
      {"../outside", "", kDenied, true},
      {"link-out", "", kDenied, true},
      {root + "/link-out", "", kDenied, true},
      {tmp / "outside", "", kDenied, true},
      {"/", "", kDenied, true},
      // The sibling whose name begins with the root's name is outside.
      {"../R-old", "", kDenied, true},
      {tmp / "R-old", "", kDenied, true},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(ProjectsPathTest, RootThatIsALinkIsComparedResolved) {
  std::string link = tmp / "root-link";
  ScopedEnv env("TIDE_LOOM_PROJECTS_DIR", link.c_str());
  const Case cases[] = {
      {"", root, ""},
      {"app", root + "/app", ""},
      {link + "/app/src", root + "/app/src", ""},
      {link, root, ""},
      {link + "/link-out", "", kDenied, true},
      {"..", "", kDenied, true},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(ProjectsPathTest, MissingConfiguredRootIsAConfigurationError) {
  std::string missing = tmp / "no-projects";
  ScopedEnv env("TIDE_LOOM_PROJECTS_DIR", missing.c_str());
  for (const std::string& requested : std::vector<std::string>{"", "app", root + "/app"}) {
    auto o = resolve(requested);
    EXPECT_EQ(o.result.error,
              "server configuration error: projects directory not found: " + missing);
    EXPECT_EQ(o.result.path, "");
    EXPECT_EQ(o.log, "");
  }
  EXPECT_FALSE(fs::exists(missing)) << "a configured root is never created";
}

// Without the setting and without /projects, the root is "projects" in the home directory,
// made on first use.
class DefaultProjectsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists(fs::symlink_status("/projects"))) {
      GTEST_SKIP() << "/projects exists on this machine and takes precedence";
    }
  }
  TempDir tmp;
  ScopedEnv unset{"TIDE_LOOM_PROJECTS_DIR", nullptr};
};

TEST_F(DefaultProjectsDirTest, CreatesProjectsInTheHomeDirectory) {
  // The home directory is reached through a link, which the answer resolves.
  fs::create_directory(tmp / "real-home");
  fs::create_directory_symlink(tmp / "real-home", tmp / "home");
  std::string home = tmp / "home";
  ScopedEnv env("HOME", home.c_str());
  mode_t old = ::umask(022);
  auto o = resolve("");
  ::umask(old);
  EXPECT_EQ(o.result.error, "");
  EXPECT_EQ(o.result.path, tmp / "real-home/projects");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "real-home/projects").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  fs::create_directory(tmp / "real-home/projects/app");
  EXPECT_EQ(resolve("app").result.path, tmp / "real-home/projects/app");
  EXPECT_EQ(resolve("..").result.error, kDenied);
}

TEST_F(DefaultProjectsDirTest, CreatesMissingParentsAndKeepsAnExistingFolderAsItIs) {
  std::string home = tmp / "a/b/home";
  ScopedEnv env("HOME", home.c_str());
  auto o = resolve(".");
  EXPECT_EQ(o.result.path, home + "/projects");

  // An existing projects folder is used, not altered.
  TempDir other;
  fs::create_directory(other / "projects");
  ::chmod((other / "projects").c_str(), 0700);
  ScopedEnv env2("HOME", other.path().c_str());
  EXPECT_EQ(resolve("").result.path, other / "projects");
  struct stat st {};
  ASSERT_EQ(::stat((other / "projects").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DefaultProjectsDirTest, WithoutHomeUsesTheWorkingDirectory) {
  ScopedEnv env("HOME", "");
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto o = resolve("");
  fs::current_path(cwd);
  EXPECT_EQ(o.result.error, "");
  EXPECT_EQ(o.result.path, tmp / "projects");
  EXPECT_TRUE(fs::is_directory(tmp / "projects"));
}

TEST_F(DefaultProjectsDirTest, UncreatableHomeFolderIsAConfigurationError) {
  std::string file = tmp / "not-a-dir";
  { std::ofstream(file) << "x"; }
  ScopedEnv env("HOME", file.c_str());
  auto o = resolve("");
  EXPECT_EQ(o.result.error,
            "server configuration error: projects directory not found: " + file + "/projects");
}

}  // namespace
}  // namespace tl
