// JSON form of the git review records: fields in declaration order.
#include "models/git_review.h"

#include "core/json_writer.h"

namespace tl {
namespace {

// An upper bound of the quoted size of `s` (\u00XX is six bytes for one).
std::size_t quotedBound(std::string_view s) {
  std::size_t n = 2;
  for (unsigned char c : s)
    n += (c < 0x20 || c == '<' || c == '>' || c == '&') ? 6
         : (c == '"' || c == '\\')                      ? 2
                                                        : (c >= 0x80 ? 6 : 1);
  return n;
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  json::appendQuoted(out, value);
}

void appendField(std::string& out, std::string_view key, long long value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

}  // namespace

void GitReviewSummary::appendJson(std::string& out) const {
  std::size_t need = 256 + branch.size() * 6 + suggestedCommitMessage.size() * 6;
  for (const auto& f : files) need += 96 + quotedBound(f.filePath) + quotedBound(f.patch);
  out.reserve(out.size() + need);

  out += '{';
  appendField(out, "total_files", static_cast<long long>(files.size()));
  out += ',';
  appendField(out, "total_additions", totalAdditions);
  out += ',';
  appendField(out, "total_deletions", totalDeletions);
  out += ",\"files\":";
  if (files.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      if (i) out += ',';
      out += '{';
      appendField(out, "file_path", f.filePath);
      out += ',';
      appendField(out, "status", f.status);
      out += ',';
      appendField(out, "additions", f.additions);
      out += ',';
      appendField(out, "deletions", f.deletions);
      out += ',';
      appendField(out, "patch", f.patch);
      out += '}';
    }
    out += ']';
  }
  out += ',';
  appendField(out, "branch", branch);
  if (!suggestedCommitMessage.empty()) {
    out += ',';
    appendField(out, "suggested_commit_message", suggestedCommitMessage);
  }
  out += '}';
}

}  // namespace tl
