// ScreenModel over libvterm: feeding, wrap tracking, reflow on resize, text of the rows,
// scrollback and the snapshot renderer.
#include "pty/screen_model.h"

#include <sys/mman.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "pty/reflow.h"

namespace tl::pty {
namespace {

// The sequences that switch to the alternate screen. libvterm keeps a second cell buffer for
// it only once it is enabled, so an idle session does not pay for a screen it never uses.
constexpr std::array<std::string_view, 3> kAltScreenModes = {"?1049", "?1047", "[?47"};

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

std::string cursorTo(int row, int col) {
  return "\x1b[" + std::to_string(row + 1) + ';' + std::to_string(col + 1) + 'H';
}

// Draws a line that the terminal wrapped into the next one: up to the margin, so that the
// viewer's terminal wraps it too (and can reflow it in turn).
void renderWrappingLine(const CellLine& line, const CellLine& next, const StyleTable& styles,
                        int cols, std::string& out) {
  renderLine(line, styles, out);
  int width = line.cells;
  // A wide character that did not fit moved on by itself and left the last cell empty.
  const auto nextCells = cellsOf(next);
  const bool nextWide = nextCells.size() > 1 && nextCells[1].kind == CellKind::WideRest;
  if (nextWide && width >= cols - 1) return;
  if (width < cols) out.append(static_cast<std::size_t>(cols - width), ' ');
}

// libvterm's memory. Its large blocks (a screen's cells, 3.6 KB a row) come straight from the
// kernel, so that a model put to sleep gives them back instead of leaving them in the heap.
// libvterm relies on blocks being zeroed, which fresh pages are.
constexpr std::size_t kMapFrom = 16 * 1024;
constexpr std::size_t kHeader = 16;  // the block's size, keeping libvterm's alignment

void* vtermAlloc(std::size_t size, void*) {
  const std::size_t total = size + kHeader;
  void* block;
  if (total >= kMapFrom) {
    block = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
  } else {
    block = std::calloc(1, total);
    if (!block) return nullptr;
  }
  *static_cast<std::size_t*>(block) = total;
  return static_cast<char*>(block) + kHeader;
}

void vtermFree(void* ptr, void*) {
  if (!ptr) return;
  void* block = static_cast<char*>(ptr) - kHeader;
  const std::size_t total = *static_cast<std::size_t*>(block);
  if (total >= kMapFrom) {
    ::munmap(block, total);
  } else {
    std::free(block);
  }
}

VTermAllocatorFunctions kVtermAllocator = {&vtermAlloc, &vtermFree};

}  // namespace

ScreenModel::ScreenModel(std::uint16_t cols, std::uint16_t rows, std::size_t scrollbackLines)
    : cols_(std::clamp<std::uint16_t>(cols, 1, kMaxModelCols)),
      rows_(std::clamp<std::uint16_t>(rows, 1, kMaxModelRows)),
      scrollbackLimit_(scrollbackLines),
      wrapped_(rows_, false),
      otherWrapped_(rows_, false),
      rowText_(rows_),
      rowStale_(rows_, true) {
  open();
}

void ScreenModel::open() const {
  vt_ = vterm_new_with_allocator(rows_, cols_, &kVtermAllocator, nullptr);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &ScreenModel::onOutput, const_cast<ScreenModel*>(this));
  screen_ = vterm_obtain_screen(vt_);
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.damage = &ScreenModel::onDamage;
    cb.moverect = &ScreenModel::onMoveRect;
    cb.movecursor = &ScreenModel::onMoveCursor;
    cb.sb_pushline = &ScreenModel::onPushLine;
    cb.sb_popline = &ScreenModel::onPopLine;
    cb.settermprop = &ScreenModel::onTermProp;
    return cb;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, const_cast<ScreenModel*>(this));
  // Each glyph reports its cell: that is how a wrap shows, and which rows to read again.
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_CELL);
  vterm_screen_reset(screen_, 1);
  // A cursor restored that was never saved comes back home with the default colours, as in
  // xterm. libvterm would restore a zeroed pen instead: black on black that is not "default",
  // so a daemon that took a session over (its stored screen starts by leaving the alternate
  // screen) drew every blank cell black.
  constexpr char kSaveCursor[] = {'\x1b', '7'};  // DECSC
  vterm_input_write(vt_, kSaveCursor, sizeof kSaveCursor);
}

ScreenModel::~ScreenModel() {
  if (vt_) vterm_free(vt_);
}

bool ScreenModel::sleep() {
  if (asleep_ || (altScreen_ && altActive_)) return false;
  text();  // the rows' text stays readable while asleep
  auto a = std::make_unique<Asleep>();
  a->rows.reserve(rows_);
  for (int r = 0; r < rows_; ++r) a->rows.push_back(encodeScreenRow(r));
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
  a->cursorRow = cursor.row;
  a->cursorCol = cursor.col;
  a->pen = styleOf(currentPen(vterm_obtain_state(vt_)));
  a->modes = modesSequence();
  vterm_free(vt_);
  vt_ = nullptr;
  screen_ = nullptr;
  asleep_ = std::move(a);
  return true;
}

void ScreenModel::wake() {
  std::unique_ptr<Asleep> a = std::move(asleep_);
  const bool changed = screenChanged_, cursorMoved = cursorRowChanged_;
  const std::vector<bool> wrapped = wrapped_;
  open();
  if (altScreen_) vterm_screen_enable_altscreen(screen_, 1);
  redrawing_ = true;
  redraw(a->rows, a->cursorRow, a->cursorCol, a->pen);
  vterm_input_write(vt_, a->modes.data(), a->modes.size());
  redrawing_ = false;
  pushedInScroll_ = 0;
  wrapped_ = wrapped;
  markAllRows();
  // Waking changes nothing on screen.
  screenChanged_ = changed;
  cursorRowChanged_ = cursorMoved;
}

void ScreenModel::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  awake();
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
  awake();
  // CAN ends any escape sequence in progress and prints nothing.
  vterm_input_write(vt_, "\x18", 1);
  altCarry_.clear();
}

void ScreenModel::markSkipped(std::size_t lines) {
  if (lines == 0) return;
  awake();
  VTermPos cursor;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
  std::string mark = "\x1b[0m";
  mark += cursor.col > 0 ? "\r\n" : "\r";
  mark += "\xe2\x80\xa6 " + std::to_string(lines) + " lines not kept \xe2\x80\xa6\r\n";
  vterm_input_write(vt_, mark.data(), mark.size());
}

void ScreenModel::markAllRows() {
  std::fill(rowStale_.begin(), rowStale_.end(), true);
  anyStale_ = true;
  screenChanged_ = true;
  wrapPending_ = false;
  glyphRow_ = -1;
}

CellLine ScreenModel::encodeScreenRow(int row) const {
  CellLineBuilder b;
  VTermScreenCell cell;
  for (int c = 0; c < cols_; ++c) {
    vterm_screen_get_cell(screen_, VTermPos{row, c}, &cell);
    b.addCell(cell, styles_);
  }
  return b.finish(wrapped_[row]);
}

void ScreenModel::resize(std::uint16_t cols, std::uint16_t rows) {
  cols = std::clamp<std::uint16_t>(cols, 1, kMaxModelCols);
  rows = std::clamp<std::uint16_t>(rows, 1, kMaxModelRows);
  if (cols == cols_ && rows == rows_) return;
  awake();
  const bool mainScreen = !(altScreen_ && altActive_);
  if (!mainScreen) {
    // The alternate screen belongs to a full-screen program, which redraws it for the new
    // size; xterm.js does not reflow it either.
    cols_ = cols;
    rows_ = rows;
    vterm_set_size(vt_, rows_, cols_);
    wrapped_.assign(rows_, false);
    otherWrapped_.assign(rows_, false);
  } else {
    BufferLayout layout;
    layout.lines.reserve(scrollback_.size() + rows_);
    for (auto& line : scrollback_) layout.lines.push_back(std::move(line));
    scrollback_.clear();
    layout.ybase = static_cast<int>(layout.lines.size());
    for (int r = 0; r < rows_; ++r) layout.lines.push_back(encodeScreenRow(r));
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
    layout.cursorRow = cursor.row;
    layout.cursorCol = cursor.col;
    resizeLayout(layout, cols_, rows_, cols, rows, scrollbackLimit_);

    for (int i = 0; i < layout.ybase; ++i) scrollback_.push_back(std::move(layout.lines[i]));
    while (scrollback_.size() > scrollbackLimit_) scrollback_.pop_front();
    std::vector<CellLine> screen;
    for (int r = 0; r < rows; ++r) {
      const std::size_t at = static_cast<std::size_t>(layout.ybase + r);
      screen.push_back(at < layout.lines.size() ? std::move(layout.lines[at]) : CellLine{});
    }
    redrawing_ = true;
    cols_ = cols;
    rows_ = rows;
    const CellStyle pen = styleOf(currentPen(vterm_obtain_state(vt_)));
    vterm_set_size(vt_, rows_, cols_);
    pushedInScroll_ = 0;
    redraw(screen, layout.cursorRow, layout.cursorCol, pen);
    pushedInScroll_ = 0;
    redrawing_ = false;
    wrapped_.assign(rows_, false);
    for (int r = 0; r < rows_; ++r) wrapped_[r] = screen[r].wrapped;
    otherWrapped_.assign(rows_, false);
  }
  rowText_.assign(rows_, std::string());
  rowStale_.assign(rows_, true);
  markAllRows();
  cursorRowChanged_ = true;
}

void ScreenModel::redraw(const std::vector<CellLine>& rows, int cursorRow, int cursorCol,
                         const CellStyle& pen) {
  // Full scroll region, default pen, blank screen; then each row where it belongs.
  std::string out = "\x1b[r\x1b[0m\x1b[H\x1b[2J";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].empty()) continue;
    out += cursorTo(static_cast<int>(r), 0);
    renderLine(rows[r], styles_, out);
  }
  out += cursorTo(cursorRow, cursorCol);
  out += styleSgr(pen);
  vterm_input_write(vt_, out.data(), out.size());
}

int ScreenModel::onPushLine(int cols, const VTermScreenCell* cells, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  const int row = self->pushedInScroll_++;
  if (self->redrawing_ || self->scrollbackLimit_ == 0) return 0;
  const bool wrapped = row < static_cast<int>(self->wrapped_.size()) && self->wrapped_[row];
  if (self->scrollback_.size() >= self->scrollbackLimit_) self->scrollback_.pop_front();
  if (self->styles_.full()) self->compactStyles();
  self->scrollback_.push_back(encodeRow(cells, cols, self->styles_, wrapped));
  return 1;
}

int ScreenModel::onPopLine(int cols, VTermScreenCell* cells, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  if (self->redrawing_ || self->scrollback_.empty()) return 0;
  const CellLine line = std::move(self->scrollback_.back());
  self->scrollback_.pop_back();
  const auto views = cellsOf(line);
  for (int c = 0; c < cols; ++c) {
    VTermScreenCell& cell = cells[c];
    cell = VTermScreenCell{};
    cell.width = 1;
    applyStyle(self->styles_.at(c < static_cast<int>(views.size()) ? views[c].style : 0), cell);
    if (c >= static_cast<int>(views.size()) || views[c].kind == CellKind::Empty) continue;
    if (views[c].kind == CellKind::WideRest) {
      cell.chars[0] = 0xffffffffu;
      continue;
    }
    // The character and its marks back into code points.
    int n = 0;
    std::string_view b = views[c].bytes;
    for (std::size_t i = 0; i < b.size() && n < VTERM_MAX_CHARS_PER_CELL;) {
      if (b[i] == '\xff') {
        ++i;
        continue;
      }
      const auto lead = static_cast<unsigned char>(b[i]);
      const int len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
      std::uint32_t cp = len == 1 ? lead : lead & (0xff >> (len + 1));
      for (int k = 1; k < len && i + k < b.size(); ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(b[i + k]) & 0x3f);
      }
      cell.chars[n++] = cp;
      i += len;
    }
    if (c + 1 < static_cast<int>(views.size()) && views[c + 1].kind == CellKind::WideRest) {
      cell.width = 2;
    }
  }
  return 1;
}

int ScreenModel::onDamage(VTermRect rect, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  const int rows = static_cast<int>(self->rowStale_.size());
  for (int r = std::max(rect.start_row, 0); r < rect.end_row && r < rows; ++r) {
    self->rowStale_[r] = true;
  }
  self->anyStale_ = true;
  self->screenChanged_ = true;
  if (self->redrawing_) return 1;
  const int cols = self->cols_;
  const bool oneRow = rect.end_row - rect.start_row == 1;
  if (oneRow && rect.end_col - rect.start_col <= 2 && cols > 2) {
    // A glyph.
    const int row = rect.start_row;
    if (rect.start_col == 0 && self->wrapPending_ && row == self->glyphRow_ + 1 && row < rows) {
      self->wrapped_[row] = true;
    }
    self->glyphRow_ = row;
    self->wrapPending_ = rect.end_col >= cols - 1;
  } else if (rect.start_col == 0 && rect.end_col >= cols) {
    // Whole rows erased: nothing runs on into them any more.
    for (int r = std::max(rect.start_row, 0); r < rect.end_row && r < rows; ++r) {
      self->wrapped_[r] = false;
    }
  }
  return 1;
}

int ScreenModel::onMoveRect(VTermRect dest, VTermRect src, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  self->pushedInScroll_ = 0;
  self->screenChanged_ = true;
  const int rows = static_cast<int>(self->rowStale_.size());
  const int shift = dest.start_row - src.start_row;
  const bool wholeRows = dest.start_col == 0 && dest.end_col >= self->cols_;
  if (!wholeRows || shift == 0) {
    for (int r = std::max(dest.start_row, 0); r < dest.end_row && r < rows; ++r) {
      self->rowStale_[r] = true;
    }
    self->anyStale_ = true;
    return 1;
  }
  // Rows moved whole (a scroll): their text, staleness and wrap marks move with them.
  auto moveRow = [&](int from) {
    const int to = from + shift;
    if (from < 0 || from >= rows || to < 0 || to >= rows) return;
    self->rowText_[to] = std::move(self->rowText_[from]);
    self->rowStale_[to] = self->rowStale_[from];
    self->wrapped_[to] = self->wrapped_[from];
  };
  if (shift < 0) {
    for (int r = src.start_row; r < src.end_row; ++r) moveRow(r);
  } else {
    for (int r = src.end_row - 1; r >= src.start_row; --r) moveRow(r);
  }
  if (self->glyphRow_ >= src.start_row && self->glyphRow_ < src.end_row) self->glyphRow_ += shift;
  return 1;
}

int ScreenModel::onMoveCursor(VTermPos pos, VTermPos, int, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  // The cursor resting at the margin after the glyph that reached it leaves a wrap pending.
  if (!(pos.row == self->glyphRow_ && pos.col >= self->cols_ - 1)) self->wrapPending_ = false;
  if (pos.row != self->cursorRow_) {
    self->cursorRow_ = pos.row;
    self->cursorRowChanged_ = true;
  }
  return 1;
}

int ScreenModel::onTermProp(VTermProp prop, VTermValue* v, void* user) {
  auto* self = static_cast<ScreenModel*>(user);
  switch (prop) {
    case VTERM_PROP_MOUSE:
      self->mouseMode_ = v->number;
      break;
    case VTERM_PROP_CURSORVISIBLE:
      self->cursorVisible_ = v->boolean;
      break;
    case VTERM_PROP_ALTSCREEN:
      if (self->altActive_ != static_cast<bool>(v->boolean)) {
        self->wrapped_.swap(self->otherWrapped_);
        self->markAllRows();
      }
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

void ScreenModel::compactStyles() {
  // Only the styles still in use survive; the rest of the table is rebuilt around them.
  StyleTable fresh;
  std::vector<int> remap(styles_.size(), -1);
  for (auto& line : scrollback_) {
    for (auto& run : line.runs) {
      if (remap[run.style] < 0) remap[run.style] = fresh.intern(styles_.at(run.style));
      run.style = static_cast<std::uint16_t>(remap[run.style]);
    }
  }
  styles_ = std::move(fresh);
}

std::vector<ScreenModel::HistoryLine> ScreenModel::scrollbackLines() const {
  std::vector<HistoryLine> out;
  out.reserve(scrollback_.size());
  for (const auto& line : scrollback_) out.push_back({lineText(line), line.wrapped});
  return out;
}

std::size_t ScreenModel::scrollbackBytes() const {
  std::size_t n = styles_.size() * (sizeof(CellStyle) + 32);
  for (const auto& line : scrollback_) {
    n += sizeof(CellLine) + line.text.capacity() + line.runs.capacity() * sizeof(StyleRun);
  }
  return n;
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
  awake();
  // libvterm keeps the mode to itself; it shows in whether a paste starts with the marker.
  return !probeOutput([this] {
            vterm_keyboard_start_paste(vt_);
            vterm_keyboard_end_paste(vt_);
          }).empty();
}

ScreenModel::Changes ScreenModel::takeChanges() {
  Changes c{screenChanged_, cursorRowChanged_};
  screenChanged_ = false;
  cursorRowChanged_ = false;
  return c;
}

ScreenText ScreenModel::text() const {
  if (anyStale_) awake();
  if (anyStale_) {
    VTermScreenCell cell;
    for (int r = 0; r < rows_; ++r) {
      if (!rowStale_[r]) continue;
      std::string row;
      std::size_t used = 0;  // the row's length without its trailing blanks
      for (int c = 0; c < cols_; ++c) {
        vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
        if (isContinuation(cell)) continue;
        appendCellChars(row, cell);
        if (cell.chars[0] != 0 && cell.chars[0] != ' ') used = row.size();
      }
      row.resize(used);
      rowText_[r] = std::move(row);
      rowStale_[r] = false;
    }
    anyStale_ = false;
  }
  ScreenText out;
  out.rows = rowText_;
  out.wraps.resize(rows_);
  for (int r = 0; r + 1 < rows_; ++r) out.wraps[r] = wrapped_[r + 1];
  if (asleep_) {
    out.cursorRow = asleep_->cursorRow;
    out.cursorCol = asleep_->cursorCol;
  } else {
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &cursor);
    out.cursorRow = cursor.row;
    out.cursorCol = cursor.col;
  }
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
  awake();
  // First the main screen, the modes a program may have left on switched off, a soft reset
  // and no screen or scrollback left: the same snapshot then also repairs a terminal that has
  // drawn something else, a viewer that fell behind. Not a full reset (RIS): browser terminals
  // drop whatever follows it in the same write.
  std::string out =
      "\x1b[?1049l\x1b[?2004l\x1b[?1004l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l"
      "\x1b[!p\x1b[?25h\x1b[H\x1b[2J\x1b[3J";
  ScreenText screen = text();
  const bool mainShown = !(altScreen_ && altActive_);
  std::vector<CellLine> rows;
  rows.reserve(rows_);
  for (int r = 0; r < rows_; ++r) rows.push_back(encodeScreenRow(r));
  // Scrollback lines the terminal wrapped are drawn to wrap in the viewer too.
  for (std::size_t i = 0; i < scrollback_.size(); ++i) {
    const CellLine* next = i + 1 < scrollback_.size() ? &scrollback_[i + 1]
                           : mainShown                ? &rows[0]
                                                      : nullptr;
    if (next && next->wrapped && i + 1 < scrollback_.size()) {
      renderWrappingLine(scrollback_[i], *next, styles_, cols_, out);
    } else {
      renderLine(scrollback_[i], styles_, out);
      out += "\r\n";
    }
  }
  // The scrollback scrolls out of sight, and the screen is drawn from the top: each row lands
  // where the program put it, in a viewer of any height up to the program's.
  if (!scrollback_.empty()) out += std::string(rows_ - 1, '\n') + "\x1b[H";
  if (!mainShown) out += "\x1b[?1049h\x1b[H";
  // Rows below the cursor and the last written row are left out: a viewer with fewer rows then
  // still shows the top of a short screen instead of scrolling it away.
  int last = screen.cursorRow;
  for (int r = rows_ - 1; r > last; --r) {
    if (!screen.rows[r].empty()) last = r;
  }
  for (int r = 0; r <= last; ++r) {
    // A wrapped row is left to wrap in the viewer too, which then joins the two when selected.
    if (r < last && wrapped_[r + 1]) {
      renderWrappingLine(rows[r], rows[r + 1], styles_, cols_, out);
    } else {
      renderLine(rows[r], styles_, out);
      if (r < last) out += "\r\n";
    }
  }
  // The cursor moves relative to the last row written, which is right whatever the viewer's
  // height.
  out += '\r';
  if (last > screen.cursorRow) out += "\x1b[" + std::to_string(last - screen.cursorRow) + 'A';
  if (screen.cursorCol > 0) out += "\x1b[" + std::to_string(screen.cursorCol) + 'C';
  // The pen the program left set applies to what it prints next.
  out += styleSgr(styleOf(currentPen(vterm_obtain_state(vt_))));
  out += modesSequence();
  return out;
}

std::string ScreenModel::modesSequence() const {
  std::string out;
  if (!cursorVisible_) out += "\x1b[?25l";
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
