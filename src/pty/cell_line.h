// CellLine: one terminal row kept outside libvterm, as its characters in UTF-8 and its styles in
// runs, a fraction of libvterm's fixed-size cells. Scrollback is kept this way, reflowed when the
// width changes and rendered into escape sequences only when a snapshot is taken.
#pragma once

#include <vterm.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tl::pty {

// A cell's colours and attributes, packed.
struct CellStyle {
  std::uint32_t fg = 0, bg = 0;
  std::uint16_t attrs = 0;
  bool operator==(const CellStyle&) const = default;
};

CellStyle styleOf(const VTermScreenCell& cell);
void applyStyle(const CellStyle& style, VTermScreenCell& cell);
// One SGR sequence that sets exactly the style's attributes, starting from the defaults.
std::string styleSgr(const CellStyle& style);

// The styles a model's rows use, each stored once; a row refers to them by index. Index 0 is
// the default style (what an erased cell has).
class StyleTable {
 public:
  StyleTable();
  std::uint16_t intern(const CellStyle& style);
  const CellStyle& at(std::uint16_t index) const { return styles_[index]; }
  std::size_t size() const { return styles_.size(); }
  bool full() const { return styles_.size() >= kLimit; }
  static constexpr std::size_t kLimit = 60000;

 private:
  struct Hash {
    std::size_t operator()(const CellStyle& s) const {
      return (static_cast<std::size_t>(s.fg) * 0x9e3779b1u) ^
             (static_cast<std::size_t>(s.bg) << 7) ^ s.attrs;
    }
  };
  std::vector<CellStyle> styles_;
  std::unordered_map<CellStyle, std::uint16_t, Hash> index_;
};

// What a cell holds: a character (with any combining marks after it), the right half of a wide
// character, or nothing (never written, or erased).
enum class CellKind : std::uint8_t { Char, WideRest, Empty };

struct StyleRun {
  std::uint16_t at;  // the first cell with this style
  std::uint16_t style;
};

struct CellLine {
  // Cells in order: a character as UTF-8 with each combining mark after a 0xFF byte, 0xFE for
  // the right half of a wide character, 0xFD for an empty cell. Trailing empty cells of the
  // default style are left out.
  std::string text;
  std::vector<StyleRun> runs;
  std::uint16_t cells = 0;
  bool wrapped = false;  // the terminal wrapped the row above into this one

  bool empty() const { return cells == 0; }
};

// One cell of a line, as read back.
struct CellView {
  CellKind kind;
  std::string_view bytes;  // for a character, with the 0xFF markers of its marks
  std::uint16_t style;
  // Whether the cell holds something a program wrote (an erased cell does not).
  bool hasContent() const { return kind != CellKind::Empty; }
};

// The cells of a line in order.
std::vector<CellView> cellsOf(const CellLine& line);

// Builds a line cell by cell.
class CellLineBuilder {
 public:
  void add(const CellView& cell);
  void addCell(const VTermScreenCell& cell, StyleTable& styles);
  CellLine finish(bool wrapped);

 private:
  CellLine line_;
  std::uint16_t count_ = 0;
  // The line's length without its trailing empty default cells, in bytes and in cells.
  std::size_t keptBytes_ = 0;
  std::uint16_t keptCells_ = 0;
  std::size_t keptRuns_ = 0;
  // The raw pen of the last cell added and its style.
  struct RawPen {
    std::uint32_t fg = 0, bg = 0, attrs = 0;
    bool empty = false;
    bool operator==(const RawPen&) const = default;
  };
  RawPen lastPen_;
  std::uint16_t lastPenStyle_ = 0;
  bool havePen_ = false;
  int lastStyle_ = -1;
};

CellLine encodeRow(const VTermScreenCell* cells, int count, StyleTable& styles, bool wrapped);

// Escape sequences that draw the line from the cursor on, from the default pen and back to it.
// Empty cells of the default style are stepped over, not painted.
void renderLine(const CellLine& line, const StyleTable& styles, std::string& out);
// The line's characters, empty cells as spaces, trailing blanks cut.
std::string lineText(const CellLine& line);

void appendUtf8(std::string& out, std::uint32_t c);

}  // namespace tl::pty
