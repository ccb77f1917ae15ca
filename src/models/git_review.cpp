// JSON form of the git review records: fields in declaration order.
#include "models/git_review.h"

#include "core/json_writer.h"

namespace tl {
namespace {

// Room for the quoted form of `s`: escapes are rare in source text (a newline per line adds one
// byte), and a string that needs more only makes the reply grow once more.
std::size_t quotedEstimate(std::string_view s) {
  return s.size() + s.size() / 16 + 8;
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
  std::size_t need = 256 + (branch.size() + suggestedCommitMessage.size() + gitError.size()) * 6;
  for (const auto& f : files) need += 96 + quotedEstimate(f.filePath) + quotedEstimate(f.patch);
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
  if (!repository) out += ",\"repository\":false";
  if (!gitError.empty()) {
    out += ',';
    appendField(out, "git_error", gitError);
  }
  out += '}';
}

}  // namespace tl
