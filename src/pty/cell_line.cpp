// CellLine: packing libvterm's cells into compact rows, reading them back and rendering them.
#include "pty/cell_line.h"

#include <algorithm>
#include <cstring>

namespace tl::pty {
namespace {

// Packs screen cells into short rows and turns those rows back into cells, escape sequences or
// plain text. encodeRow feeds each cell to a CellLineBuilder, which gets a style index from the
// StyleTable, appends the cell's bytes and cuts the blank tail in finish. Readers go through
// cellsOf, which walks the bytes and the style runs side by side; renderLine and lineText are
// built on it. A row holds only style indexes, so it must be rendered with the table that encoded
// it.
constexpr char kMarkByte = '\xff';
// None of 0xFD, 0xFE and 0xFF occurs in valid UTF-8, so these markers can sit among the characters
// without escaping.
constexpr char kWideRestByte = '\xfe';
constexpr char kEmptyByte = '\xfd';

// The type byte, with its default-colour flags, goes lowest and the index or RGB values above it:
// palette index 5 packs to 0x0501.
std::uint32_t packColor(const VTermColor& c) {
  std::uint32_t v = c.type;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    v |= static_cast<std::uint32_t>(c.indexed.idx) << 8;
  } else {
    v |= static_cast<std::uint32_t>(c.rgb.red) << 8 |
         static_cast<std::uint32_t>(c.rgb.green) << 16 |
         static_cast<std::uint32_t>(c.rgb.blue) << 24;
  }
  return v;
}

VTermColor unpackColor(std::uint32_t v) {
  VTermColor c{};
  // The type comes first because the test below reads it to choose which member of the union to
  // fill.
  c.type = static_cast<std::uint8_t>(v & 0xff);
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    c.indexed.idx = static_cast<std::uint8_t>(v >> 8);
  } else {
    c.rgb.red = static_cast<std::uint8_t>(v >> 8);
    c.rgb.green = static_cast<std::uint8_t>(v >> 16);
    c.rgb.blue = static_cast<std::uint8_t>(v >> 24);
  }
  return c;
}

void appendColor(std::string& sgr, std::uint32_t packed, bool foreground) {
  const VTermColor c = unpackColor(packed);
  // A default colour adds nothing: styleSgr opens with a reset, which has already selected it.
  // This test precedes the others because a default colour also carries an RGB or indexed type.
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    const int idx = c.indexed.idx;
    if (idx < 8) {
      sgr += ';' + std::to_string((foreground ? 30 : 40) + idx);
    } else if (idx < 16) {
      // Bright colours have their own range: foreground index 9 gives 90 + 9 - 8 = 91.
      sgr += ';' + std::to_string((foreground ? 90 : 100) + idx - 8);
    } else {
      sgr += (foreground ? ";38;5;" : ";48;5;") + std::to_string(idx);
    }
    return;
  }
  sgr += (foreground ? ";38;2;" : ";48;2;") + std::to_string(c.rgb.red) + ';' +
         std::to_string(c.rgb.green) + ';' + std::to_string(c.rgb.blue);
}

// The attribute bits, in the order they are packed.
enum : std::uint16_t {
  kBold = 1 << 0,
  kItalic = 1 << 3,
  kBlink = 1 << 4,
  kReverse = 1 << 5,
  kStrike = 1 << 6,
  // The names ending in Shift are bit positions, not masks: underline fills bits 1 and 2, between
  // bold and italic, and font fills bits 7 to 10.
  kUnderlineShift = 1,  // two bits
  kFontShift = 7,       // four bits
  kDwl = 1 << 11,
  kDhlShift = 12,  // two bits
};

// libvterm marks the right half of a wide character with all bits set in its first char.
bool isContinuation(const VTermScreenCell& cell) {
  return cell.chars[0] == 0xffffffffu;
}

// Returns the bytes written, at most four, with no terminating NUL; a value past U+10FFFF writes
// none and returns 0. U+00E9 becomes C3 A9.
std::size_t encodeUtf8(char* out, std::uint32_t c) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xc0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3f));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (c & 0x3f));
    return 3;
  }
  if (c < 0x110000) {
    out[0] = static_cast<char>(0xf0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (c & 0x3f));
    return 4;
  }
  return 0;
}

}  // namespace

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

CellStyle styleOf(const VTermScreenCell& cell) {
  CellStyle s;
  s.fg = packColor(cell.fg);
  s.bg = packColor(cell.bg);
  const auto& a = cell.attrs;
  // Bold, single underline and reverse together give 1 | 2 | 32 = 35.
  s.attrs = static_cast<std::uint16_t>(
      (a.bold ? kBold : 0) | (a.underline << kUnderlineShift) | (a.italic ? kItalic : 0) |
      (a.blink ? kBlink : 0) | (a.reverse ? kReverse : 0) | (a.strike ? kStrike : 0) |
      (a.font << kFontShift) | (a.dwl ? kDwl : 0) | (a.dhl << kDhlShift));
  return s;
}

// Undoes styleOf, so the shifts and masks of the two must change together. The cell's characters
// and width are left as they were.
void applyStyle(const CellStyle& s, VTermScreenCell& cell) {
  cell.fg = unpackColor(s.fg);
  cell.bg = unpackColor(s.bg);
  auto& a = cell.attrs;
  a.bold = (s.attrs & kBold) != 0;
  a.underline = (s.attrs >> kUnderlineShift) & 3;
  a.italic = (s.attrs & kItalic) != 0;
  a.blink = (s.attrs & kBlink) != 0;
  a.reverse = (s.attrs & kReverse) != 0;
  a.strike = (s.attrs & kStrike) != 0;
  a.font = (s.attrs >> kFontShift) & 15;
  a.dwl = (s.attrs & kDwl) != 0;
  a.dhl = (s.attrs >> kDhlShift) & 3;
}

// Starting with a reset makes the sequence independent of the pen before it. Bold with foreground
// index 1 on the default background gives "\x1b[0;1;31m".
std::string styleSgr(const CellStyle& s) {
  std::string sgr = "\x1b[0";
  if (s.attrs & kBold) sgr += ";1";
  if (s.attrs & kItalic) sgr += ";3";
  const int underline = (s.attrs >> kUnderlineShift) & 3;
  if (underline == VTERM_UNDERLINE_DOUBLE) {
    sgr += ";21";
  } else if (underline != VTERM_UNDERLINE_OFF) {
    sgr += ";4";
  }
  if (s.attrs & kBlink) sgr += ";5";
  if (s.attrs & kReverse) sgr += ";7";
  if (s.attrs & kStrike) sgr += ";9";
  appendColor(sgr, s.fg, true);
  appendColor(sgr, s.bg, false);
  return sgr + 'm';
}

StyleTable::StyleTable() {
  // What libvterm gives an erased cell: its default colours and no attributes.
  VTermScreenCell blank{};
  blank.fg.type = VTERM_COLOR_RGB | VTERM_COLOR_DEFAULT_FG;
  blank.bg.type = VTERM_COLOR_RGB | VTERM_COLOR_DEFAULT_BG;
  // The default style must be the first entry: intern returns 0 for it without a lookup, and
  // cellsOf uses 0 for a line with no runs.
  styles_.push_back(styleOf(blank));
  index_.emplace(styles_.back(), 0);
}

std::uint16_t StyleTable::intern(const CellStyle& style) {
  // The default colours are told by their flags; their values are the terminal's to choose.
  if (style.attrs == 0 && (style.fg & VTERM_COLOR_DEFAULT_FG) &&
      (style.bg & VTERM_COLOR_DEFAULT_BG)) {
    return 0;
  }
  // The lookup comes before the limit check, so a full table still finds the styles it has.
  auto it = index_.find(style);
  if (it != index_.end()) return it->second;
  // Past the limit a new style is drawn as the default one; the owner compacts the table long
  // before that (see ScreenModel), so only a table still full of styles in use gets here.
  if (full()) return 0;
  const auto index = static_cast<std::uint16_t>(styles_.size());
  styles_.push_back(style);
  index_.emplace(style, index);
  return index;
}

// The views point into line.text, so the line must outlive them and stay unchanged.
std::vector<CellView> cellsOf(const CellLine& line) {
  std::vector<CellView> out;
  out.reserve(line.cells);
  const std::string_view text = line.text;
  std::size_t run = 0;
  std::size_t at = 0;
  for (std::uint16_t i = 0; i < line.cells && at < text.size(); ++i) {
    while (run + 1 < line.runs.size() && line.runs[run + 1].at <= i) ++run;
    // With runs starting at cells 0 and 3, cells 0 to 2 take the first run's style and cell 3 the
    // second's.
    const std::uint16_t style = line.runs.empty() ? 0 : line.runs[run].style;
    const char b = text[at];
    if (b == kWideRestByte || b == kEmptyByte) {
      out.push_back({b == kWideRestByte ? CellKind::WideRest : CellKind::Empty, {}, style});
      ++at;
      continue;
    }
    // A character: its UTF-8 sequence, then any marks each behind a 0xFF byte.
    const std::size_t start = at;
    // Steps over a lead byte and its 10xxxxxx continuation bytes. The three marker bytes start
    // with bits 11, so they end the character.
    auto skipChar = [&] {
      ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
    };
    skipChar();
    while (at < text.size() && text[at] == kMarkByte) {
      ++at;
      if (at < text.size()) skipChar();
    }
    out.push_back({CellKind::Char, text.substr(start, at - start), style});
  }
  return out;
}

void CellLineBuilder::add(const CellView& cell) {
  // Positions and counts are 16 bits wide; cells past 65535 are dropped rather than wrapping the
  // count.
  if (count_ == 0xffff) return;
  // lastStyle_ starts at -1, which no index equals, so the first cell opens a run even in style 0.
  if (lastStyle_ != cell.style) {
    line_.runs.push_back({count_, cell.style});
    lastStyle_ = cell.style;
  }
  switch (cell.kind) {
    case CellKind::Char:
      line_.text.append(cell.bytes);
      break;
    case CellKind::WideRest:
      line_.text += kWideRestByte;
      break;
    case CellKind::Empty:
      line_.text += kEmptyByte;
      break;
  }
  ++count_;
  // Records the length up to the last cell worth keeping. After "a" and two default empty cells it
  // stays at one cell; a later "b" moves it to four, keeping the gap.
  if (cell.kind != CellKind::Empty || cell.style != 0) {
    keptBytes_ = line_.text.size();
    keptCells_ = count_;
    keptRuns_ = line_.runs.size();
  }
}

// The cached style index belongs to the table passed in, so use one table, not compacted
// meanwhile, until finish.
void CellLineBuilder::addCell(const VTermScreenCell& cell, StyleTable& styles) {
  // Neighbouring cells mostly share their pen: it is packed and looked up once per run.
  RawPen raw;
  std::memcpy(&raw.fg, &cell.fg, sizeof raw.fg);
  std::memcpy(&raw.bg, &cell.bg, sizeof raw.bg);
  std::memcpy(&raw.attrs, &cell.attrs, std::min(sizeof raw.attrs, sizeof cell.attrs));
  // Emptiness is part of the key because the same pen gives an erased cell and a written one
  // different styles.
  raw.empty = cell.chars[0] == 0;
  if (!(havePen_ && raw == lastPen_)) {
    if (raw.empty) {
      // An erased cell shows only its background: the pen's other attributes at the time do
      // not matter, and would keep blank cells that are not there.
      VTermScreenCell blank{};
      blank.fg.type = VTERM_COLOR_RGB | VTERM_COLOR_DEFAULT_FG;
      blank.bg = cell.bg;
      blank.attrs.reverse = cell.attrs.reverse;
      // With a default background and no reverse this yields index 0, which lets add treat the
      // cell as cuttable.
      lastPenStyle_ = styles.intern(styleOf(blank));
    } else {
      lastPenStyle_ = styles.intern(styleOf(cell));
    }
    lastPen_ = raw;
    havePen_ = true;
  }
  const std::uint16_t style = lastPenStyle_;
  if (isContinuation(cell)) {
    add({CellKind::WideRest, {}, style});
    return;
  }
  if (cell.chars[0] == 0) {
    add({CellKind::Empty, {}, style});
    return;
  }
  // Five bytes per character: up to four of UTF-8 and one mark byte. An "e" with U+0301 is stored
  // as 65 FF CC 81.
  char bytes[VTERM_MAX_CHARS_PER_CELL * 5];
  std::size_t n = 0;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
    if (i > 0) bytes[n++] = kMarkByte;
    n += encodeUtf8(bytes + n, cell.chars[i]);
  }
  add({CellKind::Char, std::string_view(bytes, n), style});
}

// Cuts text and runs back to the last kept cell, then resets the builder, cached pen included, for
// another line.
CellLine CellLineBuilder::finish(bool wrapped) {
  CellLine line = std::move(line_);
  line.text.resize(keptBytes_);
  line.runs.resize(keptRuns_);
  line.cells = keptCells_;
  line.wrapped = wrapped;
  line.text.shrink_to_fit();
  line.runs.shrink_to_fit();
  *this = CellLineBuilder();
  return line;
}

// The trimming test matches what addCell turns into an empty cell of style 0, so it saves work
// without changing the result. A wholly blank row gives a line of zero cells.
CellLine encodeRow(const VTermScreenCell* cells, int count, StyleTable& styles, bool wrapped) {
  // Trailing blank cells are left out anyway: they are not looked at.
  while (count > 0 && cells[count - 1].chars[0] == 0 &&
         VTERM_COLOR_IS_DEFAULT_BG(&cells[count - 1].bg) && !cells[count - 1].attrs.reverse) {
    --count;
  }
  CellLineBuilder b;
  for (int i = 0; i < count; ++i) b.addCell(cells[i], styles);
  return b.finish(wrapped);
}

void renderLine(const CellLine& line, const StyleTable& styles, std::string& out) {
  std::uint16_t pen = 0;
  int skip = 0;  // empty default cells not yet stepped over
  for (const CellView& cell : cellsOf(line)) {
    // Drawing the wide character has already moved the cursor over both columns.
    if (cell.kind == CellKind::WideRest) continue;
    if (cell.kind == CellKind::Empty && cell.style == 0) {
      ++skip;
      continue;
    }
    // Three skipped cells become "\x1b[3C". A gap is written only when a drawn cell follows it.
    if (skip > 0) {
      out += "\x1b[" + std::to_string(skip) + 'C';
      skip = 0;
    }
    if (cell.style != pen) {
      out += styleSgr(styles.at(cell.style));
      pen = cell.style;
    }
    // ECH erases one cell in the pen's background without moving the cursor, so a step right must
    // follow.
    if (cell.kind == CellKind::Empty) {
      // Erased with a colour, not written: it stays empty in the terminal that draws it.
      out += "\x1b[X\x1b[C";
      continue;
    }
    for (char c : cell.bytes) {
      if (c != kMarkByte) out += c;
    }
  }
  if (pen != 0) out += "\x1b[0m";
}

std::string lineText(const CellLine& line) {
  std::string out;
  std::size_t used = 0;
  for (const CellView& cell : cellsOf(line)) {
    if (cell.kind == CellKind::WideRest) continue;
    if (cell.kind == CellKind::Empty) {
      out += ' ';
      continue;
    }
    for (char c : cell.bytes) {
      if (c != kMarkByte) out += c;
    }
    // Spaces a program wrote count as blanks too, so "a", an empty cell, "b" and a space give "a
    // b".
    if (cell.bytes != " ") used = out.size();
  }
  out.resize(used);
  return out;
}

}  // namespace tl::pty
