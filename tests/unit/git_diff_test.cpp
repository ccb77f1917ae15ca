// Diff and status parsing and the commit message, as tables over git's own text formats.
#include "features/git_diff.h"

#include <gtest/gtest.h>

#include <map>

namespace tl {
namespace {

// Feeds literal git text to parseGitDiff, unquoteGitPath and generateCommitMessage and compares
// what comes back with hand-written tables. Parsed files are checked by expectFiles against Want
// rows, in order, and the totals are checked separately by the caller. Contents of untracked files
// come from fakeFiles, which hands the parser a reader over a map, so the tests touch no
// repository. The commit message tests start from bare path and status pairs instead of a parsed
// diff.
struct Want {
  std::string path;
  std::string status;
  int additions;
  int deletions;
  std::string patch;
};

void expectFiles(const ParsedDiff& got, const std::vector<Want>& want) {
  // The size check must come first: it leaves this helper before the loop can index past the end
  // of got.files. It returns only from the helper, so the caller still goes on to compare the
  // totals.
  ASSERT_EQ(got.files.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got.files[i].filePath, want[i].path);
    EXPECT_EQ(got.files[i].status, want[i].status);
    EXPECT_EQ(got.files[i].additions, want[i].additions);
    EXPECT_EQ(got.files[i].deletions, want[i].deletions);
    EXPECT_EQ(got.files[i].patch, want[i].patch);
  }
}

// Untracked contents by path, in place of the disk.
UntrackedReader fakeFiles(std::map<std::string, std::string> files) {
  // The lambda owns the map, so the reader stays valid after fakeFiles returns. An unknown path
  // gives nullopt, which differs from a file that exists and is empty: the first is listed with 0
  // additions, the second with 1.
  return [files = std::move(files)](std::string_view p) -> std::optional<std::string> {
    // The map compares std::string keys only, so the view has to become a string before the
    // lookup.
    auto it = files.find(std::string(p));
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

// Shared by two tests. The file header lines before the @@ are neither counted nor kept in the
// patch, which leaves one addition and one deletion.
const std::string kModified =
    "diff --git a/notes/plan.txt b/notes/plan.txt\n"
    "index 1111111..2222222 100644\n"
    "--- a/notes/plan.txt\n"
    "+++ b/notes/plan.txt\n"
    "@@ -1,2 +1,2 @@\n"
    " keep\n"
    "-old\n"
    "+new\n";

// A patch runs from the first @@ of its file to the next header, and only the last one keeps its
// final newline. Lines beginning with +++ or --- stay in the patch but are left out of the counts,
// even inside a hunk: "+a" followed by "+++b" gives one addition.
TEST(ParseGitDiff, UnifiedDiffPieces) {
  struct Case {
    std::string name;
    std::string diff;
    std::vector<Want> files;
    // Written out by hand, not summed from the rows, so that the totals are checked independently.
    // For the path listed twice, both entries carry the later record with its one deletion, which
    // makes 0 and 2; the addition of the earlier record is not counted.
    long long adds, dels;
  } cases[] = {
      {"empty", "", {}, 0, 0},
      {"one modified file; the last patch ends with a newline",
       kModified,
       {{"notes/plan.txt", "MODIFIED", 1, 1, "@@ -1,2 +1,2 @@\n keep\n-old\n+new\n"}},
       1,
       1},
      {"added, deleted, and earlier patches without the final newline",
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\nindex 0000000..1\n--- /dev/null\n"
       "+++ b/n.txt\n@@ -0,0 +1,2 @@\n+a\n+++b\n"
       "diff --git a/gone.c b/gone.c\ndeleted file mode 100644\n--- a/gone.c\n+++ /dev/null\n"
       "@@ -1 +0,0 @@\n-x\n--- y\n",
       {{"n.txt", "ADDED", 1, 0, "@@ -0,0 +1,2 @@\n+a\n+++b"},
        {"gone.c", "DELETED", 0, 1, "@@ -1 +0,0 @@\n-x\n--- y\n"}},
       1,
       1},
      {"binary file: no hunk, nothing counted",
       "diff --git a/img.png b/img.png\nindex 1..2 100644\nBinary files a/img.png and "
       "b/img.png differ\n",
       {{"img.png", "MODIFIED", 0, 0, ""}},
       0,
       0},
      {"pure rename",
       "diff --git a/old name.txt b/new name.txt\nsimilarity index 100%\n"
       "rename from old name.txt\nrename to new name.txt\n",
       {{"new name.txt", "MODIFIED", 0, 0, ""}},
       0,
       0},
      {"name with blanks",
       "diff --git a/a b c.txt b/a b c.txt\n--- a/a b c.txt\t\n+++ b/a b c.txt\t\n@@ -1 +1 "
       "@@\n-1\n+2\n",
       {{"a b c.txt", "MODIFIED", 1, 1, "@@ -1 +1 @@\n-1\n+2\n"}},
       1,
       1},
      {"quoted names: newline, quote, non-ASCII",
       "diff --git \"a/n\\nl\" \"b/n\\nl\"\n@@ -1 +1 @@\n-1\n+2\n"
       "diff --git \"a/q\\\"x\" \"b/q\\\"x\"\n@@ -1 +1 @@\n+2\n"
       "diff --git \"a/caf\\303\\251\" \"b/caf\\303\\251\"\n@@ -1 +1 @@\n-2\n",
       {{"n\nl", "MODIFIED", 1, 1, "@@ -1 +1 @@\n-1\n+2"},
        {"q\"x", "MODIFIED", 1, 0, "@@ -1 +1 @@\n+2"},
        {"caf\xc3\xa9", "MODIFIED", 0, 1, "@@ -1 +1 @@\n-2\n"}},
       2,
       2},
      {"a hunk line that looks like a header is data after the first @@",
       "diff --git a/x b/x\n@@ -1 +1 @@\n+diff --git a/y b/y\n-z\r\n",
       {{"x", "MODIFIED", 1, 1, "@@ -1 +1 @@\n+diff --git a/y b/y\n-z\r\n"}},
       1,
       1},
      {"text before the first header without one is skipped", "warning: nothing\n", {}, 0, 0},
      {"the same path twice is listed twice with the later record, and counted as listed",
       "diff --git a/x b/x\n@@ -1 +1 @@\n+1\ndiff --git a/x b/x\n@@ -1 +1 @@\n-1\n",
       {{"x", "MODIFIED", 0, 1, "@@ -1 +1 @@\n-1\n"}, {"x", "MODIFIED", 0, 1, "@@ -1 +1 @@\n-1\n"}},
       0,
       2},
      {"a header with one field is skipped", "diff --git onlyone\n@@ -1 +1 @@\n+1\n", {}, 0, 0},
  };
  for (const auto& c : cases) {
    // Failures inside expectFiles are reported at the helper's own lines, so this trace, together
    // with the path trace there, is what identifies the table row.
    SCOPED_TRACE(c.name);
    auto got = parseGitDiff(c.diff, "", nullptr);
    expectFiles(got, c.files);
    EXPECT_EQ(got.totalAdditions, c.adds);
    EXPECT_EQ(got.totalDeletions, c.dels);
  }
}

TEST(ParseGitDiff, UntrackedFilesFromThePorcelainStatus) {
  // The keys are decoded names. The reader finds "a b.txt" and the name with a newline only if the
  // parser has removed git's quoting before asking for the contents.
  auto files = fakeFiles({{"three.txt", "a\nb\nc\n"},
                          {"empty", ""},
                          {"a b.txt", "x"},
                          {"n\nl", "1\n2"},
                          {"notes/plan.txt", "never read: tracked"}});
  std::string status =
      " M notes/plan.txt\n"
      "?? three.txt\n"
      "?? empty\r\n"
      "?? \"a b.txt\"\n"
      "?? \"n\\nl\"\n"
      "?? dir/\n"
      "?? missing\n"
      "?? notes/plan.txt\n"
      "??\n"
      "?? \n";
  auto got = parseGitDiff(kModified, status, files);
  // Files from the diff come first, then untracked ones in status order. Contents are split at
  // each newline, and the piece after the last one counts too: "a\nb\nc\n" gives four pieces,
  // hence 4 additions and a closing lone "+". Empty contents give one piece.
  expectFiles(got, {{"notes/plan.txt", "MODIFIED", 1, 1, "@@ -1,2 +1,2 @@\n keep\n-old\n+new\n"},
                    {"three.txt", "UNTRACKED", 4, 0, "+a\n+b\n+c\n+"},
                    {"empty", "UNTRACKED", 1, 0, "+"},
                    {"a b.txt", "UNTRACKED", 1, 0, "+x"},
                    {"n\nl", "UNTRACKED", 2, 0, "+1\n+2"},
                    {"dir/", "UNTRACKED", 0, 0, ""},
                    {"missing", "UNTRACKED", 0, 0, ""}});
  // One addition comes from the diff and the rest from the four files that could be read, 9 in
  // all; dir/ and missing add 0.
  EXPECT_EQ(got.totalAdditions, 1 + 4 + 1 + 1 + 2);
  EXPECT_EQ(got.totalDeletions, 1);
}

// Decoding is all or nothing: a missing end quote, an unknown escape or text after the end quote
// returns the input unchanged, quotes included. Octal escapes stand for single bytes, so \303\251
// becomes the two UTF-8 bytes of one character.
TEST(UnquoteGitPath, CStyleQuoting) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\"a b\"", "a b"},
      {R"("t\tn\nq\"b\\")", "t\tn\nq\"b\\"},
      {R"("\303\251\001")", "\xc3\xa9\x01"},
      {R"("unterminated)", R"("unterminated)"},
      {R"("bad\q")", R"("bad\q")"},
      {R"("x" trailing)", R"("x" trailing)"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquoteGitPath(c.in), c.out) << c.in;
}

std::vector<FileDiffItem> items(std::vector<std::pair<std::string, std::string>> pathStatus) {
  std::vector<FileDiffItem> out;
  // The counts stay 0 and the patch empty, so the expected messages can depend only on paths and
  // statuses.
  for (auto& [p, s] : pathStatus) out.push_back({p, s, 0, 0, {}});
  return out;
}

// For a single file the status picks type and verb, and the scope is the base name up to its last
// dot: app.test.ts gives app.test, while .gitignore gives an empty scope. A trailing slash is
// removed first, so build/ is named build.
TEST(GenerateCommitMessage, Rules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string message;
  } cases[] = {
      {{}, "chore: update workspace (clean)"},
      {{{"notes/plan.txt", "MODIFIED"}}, "refactor(plan): update plan.txt"},
      {{{"src/app.test.ts", "ADDED"}}, "feat(app.test): add app.test.ts"},
      {{{"Makefile", "UNTRACKED"}}, "feat(Makefile): add Makefile"},
      {{{"old/.gitignore", "DELETED"}}, "chore(): remove .gitignore"},
      {{{"build/", "UNTRACKED"}}, "feat(build): add build"},
      {{{"x/server/a.go", "MODIFIED"}, {"ui/components/B.tsx", "ADDED"}},
       "feat(core): integrate Wickerhall full-stack features (2 files updated)"},
      {{{"server/a", "MODIFIED"}, {"b", "MODIFIED"}},
       "feat(server): implement backend services for Kanban, Git review & auto-switch (2 files)"},
      {{{"frontend/a", "MODIFIED"}, {"b", "MODIFIED"}, {"c", "DELETED"}},
       "feat(gui): enhance desktop and web cockpit views (3 files)"},
      {{{"models/task.go", "MODIFIED"}, {"README", "MODIFIED"}},
       "feat(models): update data models for Wickerhall clone (2 files)"},
      {{{"Server/a", "MODIFIED"}, {"b", "MODIFIED"}},
       "feat(workspace): synchronize changes across 2 files"},
  };
  // With several files, directory names in the paths pick the message, and one match is enough:
  // server/a decides for b as well. Server and interface paths together give the core message.
  // Matching respects case, so Server/a falls through to the general workspace text.
  for (const auto& c : cases) {
    EXPECT_EQ(generateCommitMessage(items(c.files)), c.message);
  }
}

}  // namespace
}  // namespace tl
