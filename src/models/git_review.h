// FileDiffItem and GitReviewSummary: the git review of a project folder as replied.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tl {

struct FileDiffItem {
  std::string filePath;  // relative to the repository root, unquoted
  std::string status;    // "ADDED", "MODIFIED", "DELETED" or "UNTRACKED"
  int additions = 0;
  int deletions = 0;
  // The hunk text. It points into the diff text the item was parsed from (or into the
  // parse result's own storage for untracked files), so a large diff is never copied.
  std::string_view patch;
};

struct GitReviewSummary {
  std::vector<FileDiffItem> files;  // written as null when empty
  long long totalAdditions = 0;
  long long totalDeletions = 0;
  std::string branch;
  std::string suggestedCommitMessage;  // left out when empty
  bool repository = true;  // false: the folder is in no git work tree ("repository":false)
  // Why git could not be asked (not installed, stopped at the time limit); left out when it
  // could: an empty review with this set is no clean tree.
  std::string gitError;

  // Appends the compact JSON, reserving the room it needs first: a review reply may be tens
  // of megabytes, and growing it by doubling would hold twice that for a moment.
  void appendJson(std::string& out) const;
};

}  // namespace tl
