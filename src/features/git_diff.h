// The pure half of the git review: splitting a unified diff and the porcelain status into
// per-file records, and the suggested commit message. No I/O but the reading of untracked
// files, which a caller can switch off, so these are table-tested and fuzzed alone.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/git_review.h"

namespace tl {

// An untracked file's content when it is a regular file (never through a symbolic link) below
// the size limit; nullopt otherwise. `relPath` is relative to the repository root.
using UntrackedReader = std::function<std::optional<std::string>(std::string_view relPath)>;

// Untracked files are read into a review only below this size.
inline constexpr std::size_t kUntrackedReadLimit = 262144;

struct ParsedDiff {
  std::vector<FileDiffItem> files;  // diff files in diff order, then untracked files
  long long totalAdditions = 0;
  long long totalDeletions = 0;
  std::deque<std::string> ownedPatches;  // storage of the untracked files' patches
};

// Splits `diffText` (git diff -U3) and `statusText` (git status --porcelain). The items'
// patches point into `diffText`, which must outlive the result. Paths git quoted are unquoted.
ParsedDiff parseGitDiff(std::string_view diffText, std::string_view statusText,
                        const UntrackedReader& readUntracked);

// Reads untracked files below `repoRoot` for parseGitDiff: regular files only, opened without
// following a symbolic link, below kUntrackedReadLimit bytes.
UntrackedReader untrackedFilesUnder(std::string repoRoot);

std::string generateCommitMessage(const std::vector<FileDiffItem>& files);

// A path as git prints it, C-quoted ("a\tb", "caf\303\251") or plain, as raw bytes. A quoted
// text that does not end properly is returned unchanged.
std::string unquoteGitPath(std::string_view text);

}  // namespace tl
