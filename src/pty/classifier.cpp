// Screen classification: numbered menus and line prompts, rate limits in the latest turn, ready
// and busy signs, and sign-in addresses.
#include "pty/classifier.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace tl::pty {
namespace {

// The patterns are never destroyed: the screen models' thread may still classify while the
// process exits.

// Addresses are matched byte by byte: one ends only at white space, a quote, "<" or ">".
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

const RE2& addressPattern() {
  static const RE2& re = *new RE2(R"((https?://[^\s"'<>]+))", latin1());
  return re;
}

// A menu option: an optional selection marker, a digit, a dot and its label.
const RE2& menuOptionPattern() {
  static const RE2& re =
      *new RE2(R"(^\s*(?:│\s*)?(?:❯|>|›|●|○|◉|▶|→)?[\s\x{00A0}]*([1-9])\.[\s\x{00A0}]+(\S.*)$)");
  return re;
}

// The label of an option that says yes, and of one that says no.
const RE2& yesLabelPattern() {
  static const RE2& re = *new RE2(R"((?i)^(yes|allow|approve|accept|proceed|run|always))");
  return re;
}
const RE2& noLabelPattern() {
  static const RE2& re = *new RE2(R"((?i)^(no\b|deny|reject|cancel|don't|do not))");
  return re;
}

// The start of the line the user is typing in: a ">" or "❯" marker that is not a menu's.
const RE2& inputLinePattern() {
  static const RE2& re = *new RE2(R"(^\s*(?:│\s*)?(?:>|❯)(?:\s|\x{00A0}|$))");
  return re;
}

// A question a line-prompt program asks on the cursor's line.
const RE2& linePromptPattern() {
  static const RE2& re = *new RE2(
      R"((?i)(\[y/n\]|\(y/n\)|\[yes/no\]|\(yes/no\)|\by/n\?|)"
      R"(\b(do you want to|allow|approve|confirm|proceed|continue|overwrite|ok to)\b[^?]*\?\s*\S{0,3}$))");
  return re;
}

constexpr std::string_view kRule = "─";
constexpr std::string_view kDashedRule = "╌";

// A horizontal rule of `glyph` drawn across the screen, as agents draw around their input box.
bool isRuleOf(std::string_view line, std::string_view glyph) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (line.substr(i, glyph.size()) == glyph) {
      i += glyph.size();
      ++count;
    } else if (line[i] == ' ') {
      ++i;
    } else {
      return false;
    }
  }
  return count >= 10;
}

bool isRule(std::string_view line) {
  return isRuleOf(line, kRule);
}

bool isMenuOption(std::string_view line) {
  return RE2::PartialMatch(line, menuOptionPattern());
}

bool isInputLine(std::string_view line) {
  return RE2::PartialMatch(line, inputLinePattern()) && !isMenuOption(line);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kBoxSide = "│";

// A line without the sides of the boxes it is drawn in.
std::string_view unboxed(std::string_view s) {
  for (;;) {
    s = trimmed(s);
    if (s.starts_with(kBoxSide)) {
      s.remove_prefix(kBoxSide.size());
    } else if (s.ends_with(kBoxSide)) {
      s.remove_suffix(kBoxSide.size());
    } else {
      return s;
    }
  }
}

// The top or bottom edge of a box drawn around part of a prompt (Gemini CLI draws its command
// in one).
bool isBoxEdge(std::string_view s) {
  return s.starts_with("╭") || s.starts_with("╰");
}

// One line of the screen, its wrapped rows joined.
struct Line {
  std::string text;
  int row = 0;      // its first row
  int lastRow = 0;  // its last row
  bool inBox = false;
};

// Lines of the screen's rows [first, last).
std::vector<Line> joinRows(const ScreenText& screen, int first, int last) {
  std::vector<Line> lines;
  for (int r = first; r < last; ++r) {
    if (r > first && screen.wraps[r - 1] && !lines.empty()) {
      lines.back().text += screen.rows[r];
      lines.back().lastRow = r;
    } else {
      lines.push_back({screen.rows[r], r, r, false});
    }
  }
  return lines;
}

// The lowest row that counts: the lowest written one, or the cursor's when it is lower.
int lowestRow(const ScreenText& screen) {
  const int rows = static_cast<int>(screen.rows.size());
  int last = rows - 1;
  while (last >= 0 && screen.rows[last].empty()) --last;
  return std::min(std::max(last, screen.cursorRow), rows - 1);
}

// The screen's lines, with the user's input box at the bottom (between its two rules) marked.
std::vector<Line> screenLines(const ScreenText& screen) {
  std::vector<Line> lines = joinRows(screen, 0, lowestRow(screen) + 1);
  const int liveFrom = lowestRow(screen) - kLiveRows + 1;
  int rulesBelow = 0;
  std::vector<std::size_t> box;
  for (std::size_t i = lines.size(); i-- > 0 && lines[i].lastRow >= liveFrom;) {
    if (isRule(lines[i].text)) {
      if (++rulesBelow == 2) break;
    } else if (rulesBelow == 1) {
      box.push_back(i);
    }
  }
  if (rulesBelow == 2) {
    for (std::size_t i : box) lines[i].inBox = true;
  }
  return lines;
}

// The live lines: those of the bottom rows, without the user's input.
std::vector<const Line*> liveOf(const ScreenText& screen, const std::vector<Line>& lines) {
  int first = std::max(0, lowestRow(screen) - kLiveRows + 1);
  // A line wrapped into the region from above belongs to it whole.
  std::vector<const Line*> live;
  for (const auto& line : lines) {
    if (line.lastRow < first || line.inBox || isInputLine(line.text)) continue;
    live.push_back(&line);
  }
  return live;
}

struct Menu {
  int row = -1;
  char yesDigit = 0;
  PromptText prompt;
};

// What a menu asks, from the lines above its first option: a header (the tool), the request
// (between dashed rules when the program draws them), and the question.
PromptText menuPrompt(const std::vector<Line>& lines, std::size_t firstOption) {
  std::vector<std::string_view> block;
  std::vector<std::string_view> dashed;
  int dashes = 0;
  for (std::size_t i = firstOption; i-- > 0 && block.size() < 12;) {
    std::string_view text = unboxed(lines[i].text);
    if (isRule(text) || lines[i].inBox) break;
    if (isRuleOf(text, kDashedRule) || isBoxEdge(text)) {
      // The request sits between the first two edges; past a third is what came before.
      if (++dashes > 2) break;
      continue;
    }
    if (text.empty()) continue;
    if (dashes == 1) dashed.insert(dashed.begin(), text);
    block.insert(block.begin(), text);
  }
  PromptText p;
  if (block.empty()) return p;
  // The question is its last line that asks; the lines after it are hints.
  std::string_view question = block.back();
  for (auto it = block.rbegin(); it != block.rend(); ++it) {
    if (it->ends_with("?")) {
      question = *it;
      break;
    }
  }
  if (block.size() >= 2 && block.front() != question) {
    std::string_view header = block.front();
    while (header.starts_with("?") || header.starts_with(" ")) header.remove_prefix(1);
    // "Shell  echo hi": the tool's name, then what it runs.
    if (auto gap = header.find("  "); gap != std::string_view::npos) header = header.substr(0, gap);
    for (std::string_view suffix : {" command", " file"}) {
      if (header.size() > suffix.size() && header.ends_with(suffix)) {
        header.remove_suffix(suffix.size());
      }
    }
    p.tool = std::string(header);
  }
  std::vector<std::string_view> request = dashed;
  if (request.empty() && block.size() > 2) request.assign(block.begin() + 1, block.end() - 1);
  for (std::string_view r : request) {
    if (!p.detail.empty()) p.detail += '\n';
    p.detail += r;
  }
  if (p.detail.empty()) p.detail = std::string(question);
  const std::string_view first = request.empty() ? question : request.front();
  p.summary = p.tool.empty() ? std::string(first) : p.tool + ": " + std::string(first);
  return p;
}

// A numbered menu among the live lines with a yes and a no option.
std::optional<Menu> findMenu(const std::vector<Line>& lines, const std::vector<const Line*>& live) {
  // The options of one menu follow each other (an option's label may go on to a line of its
  // own); a numbered list elsewhere is no part of it.
  std::optional<std::size_t> first;
  char yes = 0;
  bool no = false;
  std::size_t last = 0;
  for (const Line* line : live) {
    int digit = 0;
    std::string label;
    const auto at = static_cast<std::size_t>(line - lines.data());
    if (!RE2::FullMatch(line->text, menuOptionPattern(), &digit, &label)) continue;
    if (first && at > last + 2) {
      if (yes && no) break;
      first.reset();
      yes = 0;
      no = false;
    }
    if (!first) first = at;
    last = at;
    if (!yes && RE2::PartialMatch(label, yesLabelPattern())) yes = static_cast<char>('0' + digit);
    if (RE2::PartialMatch(label, noLabelPattern())) no = true;
  }
  if (!first || !yes || !no) return std::nullopt;
  return Menu{lines[*first].row, yes, menuPrompt(lines, *first)};
}

// A question on the cursor's line, with nothing written below it.
std::optional<Menu> findLinePrompt(const ScreenText& screen, const std::vector<Line>& lines) {
  if (lines.empty()) return std::nullopt;
  const Line& last = lines.back();
  if (screen.cursorRow < last.row || screen.cursorRow > last.lastRow) return std::nullopt;
  // Behind an input marker the line is what the user types.
  if (last.inBox || isInputLine(last.text) || !isLinePrompt(last.text)) return std::nullopt;
  Menu m;
  m.row = last.row;
  m.prompt.summary = std::string(trimmed(last.text));
  m.prompt.detail = m.prompt.summary;
  return m;
}

bool startsWithAny(std::string_view line, std::span<const std::string_view> markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [line](std::string_view m) { return line.starts_with(m); });
}

// The row of the lowest rule drawn within the bottom rows: an agent's input area starts there
// (Gemini CLI draws its input below one rule, with no rule under it); -1 if there is none.
int inputAreaRow(const ScreenText& screen, const std::vector<Line>& lines) {
  const int liveFrom = lowestRow(screen) - kLiveRows + 1;
  for (auto line = lines.rbegin(); line != lines.rend() && line->lastRow >= liveFrom; ++line) {
    if (isRule(line->text)) return line->row;
  }
  return -1;
}

// The row where the agent's latest turn starts: that of the last of the user's prompts kept on
// screen above its input; -1 when none shows, or the program marks no turns.
int latestTurnRow(const ScreenText& screen, const std::vector<Line>& lines,
                  const AgentProfile& profile) {
  if (profile.turnMarkers.empty()) return -1;
  const int inputArea = inputAreaRow(screen, lines);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    // What the user is typing is no turn yet: the agent has not worked on it. It is in the input
    // box, below the rule over the input, or on the cursor's line (Codex CLI draws its input on
    // a shaded band without rules once the terminal has told its colours).
    const bool cursorOn = line->row <= screen.cursorRow && screen.cursorRow <= line->lastRow;
    if (line->inBox || cursorOn || (inputArea >= 0 && line->row >= inputArea)) continue;
    if (startsWithAny(line->text, profile.turnMarkers) && !isMenuOption(line->text)) {
      return line->row;
    }
  }
  return -1;
}

// The row of the lowest rate-limit sign in the agent's latest turn (below the last of the user's
// prompts on screen): a retry it waits for while it shows among the live lines, a request it
// gave up on wherever it shows while the agent is not busy; -1 if none. Once the user's next
// prompt is drawn below it, or the agent shows it works again, the sign no longer counts, though
// it stays on screen.
int rateLimitRow(const ScreenText& screen, const std::vector<Line>& lines,
                 const std::vector<const Line*>& live, const AgentProfile& profile, bool busy) {
  const int turn = latestTurnRow(screen, lines, profile);
  int row = -1;
  for (const Line* line : live) {
    if (line->row > turn && hasSign(line->text, profile.rateLimitSigns)) {
      row = std::max(row, line->row);
    }
  }
  if (busy || profile.turnMarkers.empty() || profile.gaveUpSigns.empty()) return row;
  for (const Line& line : lines) {
    if (line.row <= turn || line.inBox || isInputLine(line.text)) continue;
    if (hasSign(line.text, profile.gaveUpSigns) && hasSign(line.text, profile.rateLimitSigns)) {
      row = std::max(row, line.row);
    }
  }
  return row;
}

}  // namespace

bool hasSign(std::string_view line, std::span<const std::string_view> signs) {
  if (signs.empty() || line.empty()) return false;
  std::string lower(line);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(signs.begin(), signs.end(), [&lower](std::string_view sign) {
    std::string s(sign);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(s) != std::string::npos;
  });
}

bool isLinePrompt(std::string_view line) {
  return RE2::PartialMatch(trimmed(line), linePromptPattern());
}

std::vector<std::string> liveLines(const ScreenText& screen) {
  const std::vector<Line> lines = screenLines(screen);
  std::vector<std::string> out;
  for (const Line* line : liveOf(screen, lines)) out.push_back(line->text);
  return out;
}

ScreenVerdict classifyScreen(const ScreenText& screen, const AgentProfile& profile) {
  const std::vector<Line> lines = screenLines(screen);
  const std::vector<const Line*> live = liveOf(screen, lines);
  ScreenVerdict v;
  for (const auto& line : lines) {
    if (!line.inBox && hasSign(line.text, profile.busySigns)) v.busy = true;
    if (hasSign(line.text, profile.readySigns)) v.ready = true;
  }
  std::optional<Menu> prompt = findMenu(lines, live);
  if (!prompt && profile.prompts == PromptShapes::MenusAndLines) {
    prompt = findLinePrompt(screen, lines);
  }
  const int limitRow = rateLimitRow(screen, lines, live, profile, v.busy);
  if (limitRow >= 0 && (!prompt || limitRow >= prompt->row)) {
    v.state = AgentState::Error;
    v.detail = kDetailRateLimit;
    v.limitRow = limitRow;
    return v;
  }
  if (!prompt) return v;
  v.state = AgentState::WaitingApproval;
  v.detail = kDetailApproval;
  v.menuYesDigit = prompt->yesDigit;
  v.prompt = std::move(prompt->prompt);
  return v;
}

std::vector<std::string_view> findAddresses(std::string_view text) {
  std::vector<std::string_view> found;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (RE2::FindAndConsume(&input, addressPattern(), &match)) {
    found.emplace_back(match.data(), match.size());
  }
  return found;
}

bool isSignInAddress(std::string_view address) {
  std::string lower(address);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word :
       {"authorize", "oauth", "login", "device", "signin", "sign-in", "sign_in", "/auth"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string signInAddressOnScreen(const ScreenText& screen) {
  // Most screens show no address at all: nothing to join or match then.
  if (std::none_of(screen.rows.begin(), screen.rows.end(),
                   [](const std::string& row) { return row.find("://") != std::string::npos; }) &&
      std::none_of(screen.wraps.begin(), screen.wraps.end(), [](bool w) { return w; })) {
    return {};
  }
  const std::vector<Line> lines = joinRows(screen, 0, static_cast<int>(screen.rows.size()));
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    auto addresses = findAddresses(line->text);
    for (auto a = addresses.rbegin(); a != addresses.rend(); ++a) {
      if (isSignInAddress(*a)) return std::string(*a);
    }
  }
  return {};
}

std::string approveBytes(const ScreenVerdict& verdict, const AgentProfile& profile) {
  if (verdict.menuYesDigit != 0) return std::string(1, verdict.menuYesDigit);
  return std::string(profile.lineApprove);
}

std::string denyBytes(const ScreenVerdict& verdict, const AgentProfile& profile) {
  return std::string(verdict.menuYesDigit != 0 ? profile.menuDeny : profile.lineDeny);
}

}  // namespace tl::pty
