// ScreenModel over libvterm: feeding, text of the rows, scrollback and the snapshot renderer.
#include "pty/screen_model.h"

#include <vterm.h>

#include <algorithm>
#include <array>

#include "core/utf8.h"

namespace tl::pty {
namespace {

// The sequences that switch to the alternate screen. libvterm keeps a second cell buffer for
// it only once it is enabled, so an idle session does not pay for a screen it never uses.
constexpr std::array<std::string_view, 3> kAltScreenModes = {"?1049", "?1047", "[?47"};

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The right half of a wide character holds this instead of a character.
bool isContinuation(const VTermScreenCell& cell) {
  return cell.chars[0] == 0xffffffffu;
}

void appendCellChars(std::string& out, const VTermScreenCell& cell) {
  if (cell.chars[0] == 0) {
    out += ' ';
    return;
  }
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    appendUtf8(out, cell.chars[i]);
  }
}

void appendColor(std::string& sgr, const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    const int idx = c.indexed.idx;
    if (idx < 8) {
      sgr += ';' + std::to_string((foreground ? 30 : 40) + idx);
    } else if (idx < 16) {
      sgr += ';' + std::to_string((foreground ? 90 : 100) + idx - 8);
    } else {
      sgr += (foreground ? ";38;5;" : ";48;5;") + std::to_string(idx);
    }
    return;
  }
  sgr += (foreground ? ";38;2;" : ";48;2;") + std::to_string(c.rgb.red) + ';' +
         std::to_string(c.rgb.green) + ';' + std::to_string(c.rgb.blue);
}

// One SGR sequence that sets exactly the cell's attributes, starting from the defaults.
std::string cellSgr(const VTermScreenCell& cell) {
  std::string sgr = "\x1b[0";
  if (cell.attrs.bold) sgr += ";1";
  if (cell.attrs.italic) sgr += ";3";
  if (cell.attrs.underline == VTERM_UNDERLINE_DOUBLE) {
    sgr += ";21";
  } else if (cell.attrs.underline != VTERM_UNDERLINE_OFF) {
    sgr += ";4";
  }
  if (cell.attrs.blink) sgr += ";5";
  if (cell.attrs.reverse) sgr += ";7";
  if (cell.attrs.strike) sgr += ";9";
  appendColor(sgr, cell.fg, true);
  appendColor(sgr, cell.bg, false);
  return sgr + 'm';
}

bool isBlank(const VTermScreenCell& cell) {
  return (cell.chars[0] == 0 || cell.chars[0] == ' ') && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) &&
         !cell.attrs.reverse && cell.attrs.underline == VTERM_UNDERLINE_OFF;
}

// Renders `count` cells with their attributes; trailing blank cells are left out.
std::string renderCells(const VTermScreenCell* cells, int count) {
  int end = count;
  while (end > 0 && (isBlank(cells[end - 1]) || isContinuation(cells[end - 1]))) --end;
  std::string out;
  std::string pen = "\x1b[0m";
  for (int i = 0; i < end; ++i) {
    if (isContinuation(cells[i])) continue;
    std::string sgr = cellSgr(cells[i]);
    if (sgr != pen) {
      out += sgr;
      pen = std::move(sgr);
    }
    appendCellChars(out, cells[i]);
  }
  if (pen != "\x1b[0m") out += "\x1b[0m";
  return out;
}

// The pen the program has set, as a cell's attributes.
VTermScreenCell currentPen(const VTermState* state) {
  auto get = [state](VTermAttr attr) {
    VTermValue v{};
    vterm_state_get_penattr(state, attr, &v);
    return v;
  };
  VTermScreenCell pen{};
  pen.attrs.bold = get(VTERM_ATTR_BOLD).boolean;
  pen.attrs.underline = get(VTERM_ATTR_UNDERLINE).number;
  pen.attrs.italic = get(VTERM_ATTR_ITALIC).boolean;
  pen.attrs.blink = get(VTERM_ATTR_BLINK).boolean;
  pen.attrs.reverse = get(VTERM_ATTR_REVERSE).boolean;
  pen.attrs.strike = get(VTERM_ATTR_STRIKE).boolean;
  pen.fg = get(VTERM_ATTR_FOREGROUND).color;
  pen.bg = get(VTERM_ATTR_BACKGROUND).color;
  return pen;
}

}  // namespace

ScreenModel::ScreenModel(std::uint16_t cols, std::uint16_t rows, std::size_t scrollbackLines)
    : cols_(std::clamp<std::uint16_t>(cols, 1, kMaxModelCols)),
      rows_(std::clamp<std::uint16_t>(rows, 1, kMaxModelRows)),
      scrollbackLimit_(scrollbackLines) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &ScreenModel::onOutput, this);
  screen_ = vterm_obtain_screen(vt_);
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
      return ScreenModel::onPushLine(cols, cells, user);
    };
    cb.settermprop = [](VTermProp prop, VTermValue* value, void* user) {
      return ScreenModel::onTermProp(prop, value, user);
    };
    return cb;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  // Damage is never asked for: the rows are read when they are needed.
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
  vterm_screen_reset(screen_, 1);
}

ScreenModel::~ScreenModel() {
  vterm_free(vt_);
}

void ScreenModel::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!altScreen_) {
    // A mode split between two feeds is seen in the join of their ends.
    std::string join = altCarry_;
    join.append(bytes.substr(0, std::min<std::size_t>(bytes.size(), 8)));
    for (auto mode : kAltScreenModes) {
      if (bytes.find(mode) != std::string_view::npos || join.find(mode) != std::string::npos) {
        vterm_screen_enable_altscreen(screen_, 1);
        altScreen_ = true;
        break;
      }
    }
    altCarry_.append(bytes.substr(bytes.size() - std::min<std::size_t>(bytes.size(), 6)));
    altCarry_.erase(0, altCarry_.size() - std::min<std::size_t>(altCarry_.size(), 6));
  }
  vterm_input_write(vt_, bytes.data(), bytes.size());
}

void ScreenModel::breakSequence() {
  // CAN ends any escape sequence in progress and prints nothing.
  vterm_input_write(vt_, "\x18", 1);
  altCarry_.clear();
}

void ScreenModel::resize(std::uint16_t cols, std::uint16_t rows) {
  cols_ = std::clamp<std::uint16_t>(cols, 1, kMaxModelCols);
  rows_ = std::clamp<std::uint16_t>(rows, 1, kMaxModelRows);
  vterm_set_size(vt_, rows_, cols_);
}

int ScreenModel::onPushLine(int cols, const void* cells, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  if (self->scrollbackLimit_ == 0) return 0;
  if (self->scrollback_.size() >= self->scrollbackLimit_) self->scrollback_.pop_front();
  self->scrollback_.push_back(renderCells(static_cast<const VTermScreenCell*>(cells), cols));
  return 1;
}

int ScreenModel::onTermProp(int prop, const void* value, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  const auto* v = static_cast<const VTermValue*>(value);
  switch (prop) {
    case VTERM_PROP_MOUSE:
      self->mouseMode_ = v->number;
      break;
    case VTERM_PROP_CURSORVISIBLE:
      self->cursorVisible_ = v->boolean;
      break;
    case VTERM_PROP_ALTSCREEN:
      self->altActive_ = v->boolean;
      break;
    default:
      break;
  }
  return 1;
}

void ScreenModel::onOutput(const char* bytes, std::size_t len, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  if (self->probing_) self->probeAnswer_.append(bytes, len);
}

template <class Probe>
std::string ScreenModel::probeOutput(Probe probe) const {
  probing_ = true;
  probeAnswer_.clear();
  probe();
  probing_ = false;
  return std::move(probeAnswer_);
}

bool ScreenModel::bracketedPaste() const {
  // libvterm keeps the mode to itself; it shows in whether a paste starts with the marker.
  return !probeOutput([this] {
            vterm_keyboard_start_paste(vt_);
            vterm_keyboard_end_paste(vt_);
          }).empty();
}

ScreenText ScreenModel::text() const {
  ScreenText out;
  out.rows.reserve(rows_);
  out.wraps.reserve(rows_);
  VTermScreenCell cell;
  for (int r = 0; r < rows_; ++r) {
    std::string row;
    std::size_t used = 0;  // the row's length without its trailing blanks
    bool lastFilled = false;
    for (int c = 0; c < cols_; ++c) {
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      if (isContinuation(cell)) continue;
      appendCellChars(row, cell);
      const bool blank = cell.chars[0] == 0 || cell.chars[0] == ' ';
      if (!blank) used = row.size();
      // Box drawing up to the margin is a frame or a rule, not text that went on.
      lastFilled = !blank && !(cell.chars[0] >= 0x2500 && cell.chars[0] <= 0x259f);
    }
    row.resize(used);
    // libvterm does not say which rows wrapped: a row written up to the right margin is taken
    // to run on into the next.
    out.rows.push_back(std::move(row));
    out.wraps.push_back(lastFilled && r + 1 < rows_);
  }
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
  out.cursorRow = cursor.row;
  out.cursorCol = cursor.col;
  out.cursorVisible = cursorVisible_;
  return out;
}

std::string tailText(const ScreenText& screen, std::size_t maxBytes) {
  std::size_t last = screen.rows.size();
  while (last > 0 && screen.rows[last - 1].empty()) --last;
  std::string all;
  for (std::size_t r = 0; r < last; ++r) {
    if (r > 0) all += screen.wraps[r - 1] ? "" : "\n";
    all += screen.rows[r];
  }
  if (all.size() <= maxBytes) return all;
  std::size_t start = all.size() - maxBytes;
  while (start < all.size() && (static_cast<unsigned char>(all[start]) & 0xc0) == 0x80) ++start;
  return all.substr(start);
}

std::string ScreenModel::snapshot() const {
  // First the main screen, the modes a program may have left on switched off, a soft reset
  // and no screen or scrollback left: the same snapshot then also repairs a terminal that has
  // drawn something else, a viewer that fell behind. Not a full reset (RIS): browser terminals
  // drop whatever follows it in the same write.
  std::string out =
      "\x1b[?1049l\x1b[?2004l\x1b[?1004l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l"
      "\x1b[!p\x1b[?25h\x1b[H\x1b[2J\x1b[3J";
  for (const auto& line : scrollback_) {
    out += line;
    out += "\r\n";
  }
  // The scrollback scrolls out of sight, and the screen is drawn from the top: each row lands
  // where the program put it, in a viewer of any height up to the program's.
  if (!scrollback_.empty()) out += std::string(rows_ - 1, '\n') + "\x1b[H";
  if (altScreen_ && altActive_) out += "\x1b[?1049h\x1b[H";
  std::vector<VTermScreenCell> cells(cols_);
  ScreenText screen = text();
  // Rows below the cursor and the last written row are left out: a viewer with fewer rows then
  // still shows the top of a short screen instead of scrolling it away.
  int last = screen.cursorRow;
  for (int r = rows_ - 1; r > last; --r) {
    if (!screen.rows[r].empty()) last = r;
  }
  for (int r = 0; r <= last; ++r) {
    for (int c = 0; c < cols_; ++c) vterm_screen_get_cell(screen_, VTermPos{r, c}, &cells[c]);
    out += renderCells(cells.data(), cols_);
    // A wrapped row is left to wrap in the viewer too, which then joins the two when selected.
    if (r < last && !(screen.wraps[r] && !isBlank(cells[cols_ - 1]))) out += "\r\n";
  }
  // The cursor moves relative to the last row written, which is right whatever the viewer's
  // height.
  out += '\r';
  if (last > screen.cursorRow) out += "\x1b[" + std::to_string(last - screen.cursorRow) + 'A';
  if (screen.cursorCol > 0) out += "\x1b[" + std::to_string(screen.cursorCol) + 'C';
  // The pen the program left set applies to what it prints next.
  out += cellSgr(currentPen(vterm_obtain_state(vt_)));
  if (!screen.cursorVisible) out += "\x1b[?25l";
  if (bracketedPaste()) out += "\x1b[?2004h";
  // Cursor keys and focus reports: libvterm shows these modes in what the keys would send.
  if (probeOutput([this] { vterm_keyboard_key(vt_, VTERM_KEY_UP, VTERM_MOD_NONE); }) == "\x1bOA") {
    out += "\x1b[?1h";
  }
  if (!probeOutput([this] { vterm_state_focus_in(vterm_obtain_state(vt_)); }).empty()) {
    out += "\x1b[?1004h";
  }
  static constexpr std::array<std::string_view, 4> kMouseModes = {
      "", "\x1b[?1000h\x1b[?1006h", "\x1b[?1002h\x1b[?1006h", "\x1b[?1003h\x1b[?1006h"};
  if (mouseMode_ > 0 && mouseMode_ < 4) out += kMouseModes[mouseMode_];
  return out;
}

}  // namespace tl::pty
