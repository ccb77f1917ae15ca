// The git review parser on any diff and status text (split at the first NUL byte): per-file
// counts add up to the totals, statuses are the four known ones, patches of diff files lie inside
// the diff text, and the suggested commit message is never empty.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "features/git_diff.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tl::fuzz::show;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nul = input.find('\0');
  std::string_view diff = input.substr(0, nul);
  std::string_view status =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  // Untracked files read as a few lines, some as unreadable.
  tl::UntrackedReader reader = [](std::string_view path) -> std::optional<std::string> {
    if (path.size() % 3 == 0) return std::nullopt;
    return std::string("one\ntwo\n") + std::string(path.size() % 4, 'x');
  };
  auto parsed = tl::parseGitDiff(diff, status, reader);

  long long additions = 0, deletions = 0;
  for (const auto& f : parsed.files) {
    TL_FUZZ_CHECK(f.status == "ADDED" || f.status == "MODIFIED" || f.status == "DELETED" ||
                      f.status == "UNTRACKED",
                  show(f.status));
    TL_FUZZ_CHECK(f.additions >= 0 && f.deletions >= 0, show(f.filePath));
    if (f.status != "UNTRACKED" && !f.patch.empty()) {
      TL_FUZZ_CHECK(f.patch.data() >= diff.data() &&
                        f.patch.data() + f.patch.size() <= diff.data() + diff.size(),
                    "patch outside the diff text for " + show(f.filePath));
    }
    additions += f.additions;
    deletions += f.deletions;
  }
  TL_FUZZ_CHECK(additions == parsed.totalAdditions && deletions == parsed.totalDeletions,
                show(input));
  TL_FUZZ_CHECK(!tl::generateCommitMessage(parsed.files).empty(), show(input));
  return 0;
}
