// Diff and status parsing over string views: a 20 MB diff is walked once and never copied.
#include "features/git_diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "core/text.h"

namespace tl {
namespace {

// Turns git's diff and status text into one record per listed file, and suggests a commit message
// from such records. parseGitDiff cuts the diff at its file headers and hands each piece to
// parseDiffPiece, then lets parseUntracked add the files only the status knows; both feed one
// Recorder, whose order becomes the result. Patches are views, either into the caller's diff text
// or into ParsedDiff::ownedPatches, so those must stay alive as long as the records are used. The
// disk is touched only by the reader that untrackedFilesUnder returns.
constexpr std::string_view kDiffHeader = "diff --git ";

// Compares fixed ASCII characters, so the bytes of a UTF-8 name never count as blanks, whatever
// the locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Runs of blanks count as one separator and yield no empty fields. The views point into `s`.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Reads one C-quoted token at the start of `s`; `used` is its length including the quotes.
std::optional<std::string> readQuoted(std::string_view s, std::size_t& used) {
  // nullopt covers three cases: no opening quote, no closing quote, and an escape not known here.
  // `used` is written only on success, so callers look at it only after testing the result.
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      used = i + 1;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    char e = s[i];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        // Three octal digits make one byte, and a first digit of at most 3 keeps it within 255:
        // \303 is 3*64 + 0*8 + 3 = 195. The loop's own ++i steps over the last digit.
        if (e >= '0' && e <= '3' && i + 2 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' &&
            s[i + 2] >= '0' && s[i + 2] <= '7') {
          out.push_back(
              static_cast<char>(((e - '0') << 6) | ((s[i + 1] - '0') << 3) | (s[i + 2] - '0')));
          i += 2;
        } else {
          return std::nullopt;
        }
    }
  }
  return std::nullopt;
}

// Removes the prefix once at most, so "a/a/x" becomes "a/x" and a real folder named "a" survives.
std::string_view stripPrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

// The rest of the line behind the first `marker`, or an empty view when it is missing. Callers
// start the marker with a newline so that it matches only at the beginning of a line.
std::string_view lineAfter(std::string_view piece, std::string_view marker) {
  auto at = piece.find(marker);
  if (at == std::string_view::npos) return {};
  auto start = at + marker.size();
  auto end = piece.find('\n', start);
  auto line = piece.substr(start, end == std::string_view::npos ? end : end - start);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Both names without their a/ and b/ prefixes and already unquoted.
struct Paths {
  std::string oldPath, newPath;
};

// The two paths of a header line "a/X b/Y". Names with blanks, quotes or other bytes git
// quotes are taken whole; only a header that admits no exact reading is split at blanks.
std::optional<Paths> headerPaths(std::string_view line, std::string_view piece) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t used = 0;
  // The old side is quoted; git quotes each side on its own, so the new one may be quoted or
  // plain.
  if (auto oldQ = readQuoted(line, used)) {
    auto rest = line.substr(used);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    std::size_t used2 = 0;
    if (auto newQ = readQuoted(rest, used2)) {
      return Paths{std::string(stripPrefix(*oldQ, "a/")), std::string(stripPrefix(*newQ, "b/"))};
    }
    if (!rest.empty()) {
      return Paths{std::string(stripPrefix(*oldQ, "a/")), std::string(stripPrefix(rest, "b/"))};
    }
  }
  // Plain old side, quoted new side, as in a/x "b/caf\303\251". The quoted token must end exactly
  // at the end of the line, otherwise the blank and quote found were not the boundary.
  if (auto q = line.find(" \""); q != std::string_view::npos && line.back() == '"') {
    std::size_t used2 = 0;
    if (auto newQ = readQuoted(line.substr(q + 1), used2); newQ && q + 1 + used2 == line.size()) {
      return Paths{std::string(stripPrefix(line.substr(0, q), "a/")),
                   std::string(stripPrefix(*newQ, "b/"))};
    }
  }
  // "a/X b/X": the same name twice, whatever blanks it holds.
  if (line.size() >= 5 && (line.size() - 5) % 2 == 0) {
    // Besides the two names the line holds "a/", a blank and "b/", 5 characters. For "a/x y b/x
    // y", 11 long, n is 3: the blank is at index 5, "b/" at 6, and the second "x y" starts at 8.
    std::size_t n = (line.size() - 5) / 2;
    auto x = line.substr(2, n);
    if (line.substr(0, 2) == "a/" && line[2 + n] == ' ' && line.substr(3 + n, 2) == "b/" &&
        line.substr(5 + n) == x) {
      return Paths{std::string(x), std::string(x)};
    }
  }
  // A rename names both sides on lines of their own.
  auto from = lineAfter(piece, "\nrename from ");
  auto to = lineAfter(piece, "\nrename to ");
  if (!from.empty() && !to.empty()) return Paths{unquoteGitPath(from), unquoteGitPath(to)};
  auto f = fields(line);
  // Fewer than two fields gives no path, and parseDiffPiece then drops the whole piece.
  if (f.size() < 2) return std::nullopt;
  return Paths{std::string(stripPrefix(f[0], "a/")), std::string(stripPrefix(f[1], "b/"))};
}

struct Recorder {
  ParsedDiff& out;
  std::unordered_map<std::string, std::size_t> index;  // path → its record in `records`
  std::vector<FileDiffItem> records;
  std::vector<std::size_t> order;  // a path recorded twice is listed twice

  void record(FileDiffItem item) {
    // The key is copied before `item` is moved from. For paths A, B, A the second A replaces the
    // first record, `order` becomes 0, 1, 0, and the list shows the later A in both places.
    auto [it, fresh] = index.try_emplace(item.filePath, records.size());
    if (fresh) {
      records.push_back(std::move(item));
    } else {
      records[it->second] = std::move(item);
    }
    order.push_back(it->second);
  }
};

// `piece` starts right behind "diff --git ", so its first line is the pair of paths.
void parseDiffPiece(std::string_view piece, Recorder& rec) {
  auto firstEnd = piece.find('\n');
  auto first = piece.substr(0, firstEnd);
  auto paths = headerPaths(first, piece);
  if (!paths) return;
  FileDiffItem item;
  // A new side of /dev/null names no file, so the record goes under the old path.
  item.filePath = paths->newPath == "/dev/null" ? paths->oldPath : paths->newPath;
  // The leading newline ties the match to a line start. Lines inside a hunk begin with a blank, a
  // sign or a backslash, so file content that quotes this text does not match.
  if (piece.find("\nnew file mode ") != std::string_view::npos) {
    item.status = "ADDED";
  } else if (piece.find("\ndeleted file mode ") != std::string_view::npos) {
    item.status = "DELETED";
  } else {
    item.status = "MODIFIED";
  }
  // Everything from the first line that begins with "@@" to the end of the piece.
  std::size_t hunk = std::string_view::npos;
  if (piece.substr(0, 2) == "@@") {
    hunk = 0;
  } else if (auto at = piece.find("\n@@"); at != std::string_view::npos) {
    hunk = at + 1;
  }
  if (hunk != std::string_view::npos) {
    item.patch = piece.substr(hunk);
    // Counting starts at the first hunk, which leaves out the header's own --- and +++ lines.
    std::size_t pos = hunk;
    while (pos <= piece.size()) {
      auto end = piece.find('\n', pos);
      auto line =
          piece.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      if (!line.empty()) {
        if (line[0] == '+' && line.substr(0, 3) != "+++") {
          ++item.additions;
        } else if (line[0] == '-' && line.substr(0, 3) != "---") {
          ++item.deletions;
        }
      }
      // The last line may lack a newline: the split in parseGitDiff takes it away from each piece
      // that another follows.
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
  }
  rec.record(std::move(item));
}

void parseUntracked(std::string_view status, Recorder& rec, const UntrackedReader& read) {
  std::size_t pos = 0;
  while (pos <= status.size()) {
    auto end = status.find('\n', pos);
    auto line =
        status.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Moved on before the checks below, so that each `continue` goes to the next line; a position
    // past the end stops the loop.
    pos = end == std::string_view::npos ? status.size() + 1 : end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.size() <= 2) continue;
    auto raw = trimView(line.substr(std::min<std::size_t>(3, line.size())));
    if (raw.empty() || line.substr(0, 2) != "??") continue;
    std::string path = unquoteGitPath(raw);
    // A path the diff already recorded, or a repeated status line, is not listed again.
    if (rec.index.contains(path)) continue;
    FileDiffItem item;
    item.status = "UNTRACKED";
    std::optional<std::string> content;
    // An empty reader switches the reading off. The file is then still listed, just without a
    // patch, as it is when the reader returns nullopt.
    if (read) content = read(path);
    if (content) {
      // Every line as an added one; a final newline yields one more, empty line.
      std::string& patch = rec.out.ownedPatches.emplace_back();
      // Room for the text plus a sign for about one line in 16 characters; shorter lines merely
      // make the string grow.
      patch.reserve(content->size() + content->size() / 16 + 1);
      patch.push_back('+');
      // Starts at 1 for the sign already written: "a\nb\n" becomes "+a\n+b\n+" and counts 3.
      int lines = 1;
      for (char c : *content) {
        patch.push_back(c);
        if (c == '\n') {
          patch.push_back('+');
          ++lines;
        }
      }
      item.additions = lines;
      // The view is taken only now, since growing the string could have moved its characters.
      item.patch = patch;
    }
    item.filePath = std::move(path);
    rec.record(std::move(item));
  }
}

}  // namespace

std::string unquoteGitPath(std::string_view text) {
  std::size_t used = 0;
  // The quoted token must fill the whole text; one with anything behind its closing quote comes
  // back as it was.
  if (auto q = readQuoted(text, used); q && used == text.size()) return *q;
  return std::string(text);
}

ParsedDiff parseGitDiff(std::string_view diffText, std::string_view statusText,
                        const UntrackedReader& readUntracked) {
  ParsedDiff out;
  Recorder rec{out};
  // The newline in front keeps the match at a line start, so a diff shown inside a file's hunk,
  // where lines carry a sign or blank, does not split the piece.
  constexpr std::string_view kSplit = "\ndiff --git ";
  std::size_t start = 0;
  bool firstPiece = true;
  while (start <= diffText.size()) {
    auto at = diffText.find(kSplit, start);
    auto piece =
        diffText.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    start = at == std::string_view::npos ? diffText.size() + 1 : at + kSplit.size();
    // Only the first piece can still hold its header, as later ones begin behind the separator.
    // Text without any header, such as an empty diff, is skipped.
    if (firstPiece) {
      firstPiece = false;
      if (piece.substr(0, kDiffHeader.size()) == kDiffHeader) {
        piece.remove_prefix(kDiffHeader.size());
      } else if (piece.find(kDiffHeader) == std::string_view::npos) {
        continue;
      }
    }
    parseDiffPiece(piece, rec);
  }
  // Must follow the diff, because parseUntracked skips the paths already in the index.
  parseUntracked(statusText, rec, readUntracked);
  out.files.reserve(rec.order.size());
  // The totals are those of the listed entries, also when a path was recorded twice.
  for (auto i : rec.order) {
    // Copied, not moved, because `order` may name the same record twice.
    out.files.push_back(rec.records[i]);
    out.totalAdditions += rec.records[i].additions;
    out.totalDeletions += rec.records[i].deletions;
  }
  return out;
}

UntrackedReader untrackedFilesUnder(std::string repoRoot) {
  // The lambda owns its copy of the root, so the reader can outlive the caller's string.
  return [root = std::move(repoRoot)](std::string_view rel) -> std::optional<std::string> {
    // git lists paths inside the work tree; anything that climbs out is not read.
    if (rel.empty() || rel.front() == '/' || rel == ".." || rel.substr(0, 3) == "../" ||
        rel.find("/../") != std::string_view::npos ||
        (rel.size() >= 3 && rel.substr(rel.size() - 3) == "/.."))
      return std::nullopt;
    std::string path = root + "/" + std::string(rel);
    // O_NOFOLLOW fails the open when the path itself is a symbolic link, and O_NONBLOCK keeps a
    // FIFO without a writer from blocking the open until the type check below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // Asks the open descriptor, not the path, so the file checked is the file read. The limit
    // itself is excluded: 262143 bytes are read, 262144 are not.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) < kUntrackedReadLimit) {
      std::string content(static_cast<std::size_t>(st.st_size), '\0');
      std::size_t got = 0;
      while (got < content.size()) {
        ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file or an error leaves `got` short, and the partial content is then dropped. An
        // empty file never enters the loop and gives an empty string, not nullopt.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == content.size()) out = std::move(content);
    }
    ::close(fd);
    return out;
  };
}

std::string generateCommitMessage(const std::vector<FileDiffItem>& files) {
  if (files.empty()) return "chore: update workspace (clean)";
  if (files.size() == 1) {
    // An untracked folder is listed with a final slash: "docs/" is cut to "docs" and gives
    // "feat(docs): add docs".
    std::string_view p = files[0].filePath;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    auto slash = p.rfind('/');
    std::string_view name =
        slash == std::string_view::npos || p.size() == 1 ? p : p.substr(slash + 1);
    std::string base(name.empty() ? std::string_view(".") : name);
    // Only the last extension goes: a modified "src/app.test.ts" gives "refactor(app.test): update
    // app.test.ts".
    auto dot = base.rfind('.');
    std::string shortName = dot == std::string::npos ? base : base.substr(0, dot);
    // "kind(name): verb base"
    auto message = [&](std::string_view kind, std::string_view verb) {
      std::string m(kind);
      m.append("(").append(shortName).append("): ").append(verb).append(" ").append(base);
      return m;
    };
    const std::string& st = files[0].status;
    if (st == "DELETED") return message("chore", "remove");
    if (st == "ADDED" || st == "UNTRACKED") return message("feat", "add");
    return message("refactor", "update");
  }
  // Each word is looked for anywhere in the path, folder or file name, and one matching file is
  // enough to set its flag.
  bool server = false, front = false, model = false;
  for (const auto& f : files) {
    const auto& p = f.filePath;
    server = server || p.find("server") != std::string::npos;
    front = front || p.find("frontend") != std::string::npos ||
            p.find("components") != std::string::npos;
    model = model || p.find("model") != std::string::npos;
  }
  std::string n = std::to_string(files.size());
  // The first match decides, so the order matters: server and model files together get the server
  // message, and the model one appears only when neither other flag is set.
  if (server && front) {
    return "feat(core): integrate Wickerhall full-stack features (" + n + " files updated)";
  }
  if (server) {
    return "feat(server): implement backend services for Kanban, Git review & auto-switch (" + n +
           " files)";
  }
  if (front) return "feat(gui): enhance desktop and web cockpit views (" + n + " files)";
  if (model) return "feat(models): update data models for Wickerhall clone (" + n + " files)";
  return "feat(workspace): synchronize changes across " + n + " files";
}

}  // namespace tl
