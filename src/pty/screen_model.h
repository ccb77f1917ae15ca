// ScreenModel: what a session's terminal shows, kept by libvterm from the program's output: the
// rendered rows, the cursor, the modes that change what keys send, and up to 1,000 lines of
// scrollback kept as compact cells. Beside libvterm's cells it keeps which rows the terminal
// wrapped, so that a new width reflows them (libvterm 0.1 does not). It renders a snapshot that
// redraws the same screen in a fresh terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pty/cell_line.h"

namespace tl::pty {

inline constexpr std::size_t kScrollbackLines = 1000;
// The largest screen a model keeps, whatever size the terminal is given: a model holds every
// cell, and a client can ask for any size.
inline constexpr std::uint16_t kMaxModelCols = 500;
inline constexpr std::uint16_t kMaxModelRows = 300;

// The screen as text: one string per row (UTF-8, trailing blanks cut), and whether the row runs
// on into the next one because the terminal wrapped the program's text at the right margin.
struct ScreenText {
  std::vector<std::string> rows;
  std::vector<bool> wraps;
  int cursorRow = 0;
  int cursorCol = 0;
  bool cursorVisible = true;
};

// The last `maxBytes` of a screen's text, rows joined by "\n" (wrapped rows without one),
// blank rows at the bottom left out; it starts at a character.
std::string tailText(const ScreenText& screen, std::size_t maxBytes);

class ScreenModel {
 public:
  ScreenModel(std::uint16_t cols, std::uint16_t rows,
              std::size_t scrollbackLines = kScrollbackLines);
  ~ScreenModel();
  ScreenModel(const ScreenModel&) = delete;
  ScreenModel& operator=(const ScreenModel&) = delete;

  void feed(std::string_view bytes);
  // Abandons an escape sequence in progress: the bytes fed next do not continue the ones before.
  void breakSequence();
  // A new size. On the main screen, rows the terminal wrapped are joined and wrapped again at
  // the new width, in the scrollback too, as xterm.js does.
  void resize(std::uint16_t cols, std::uint16_t rows);
  // Output was left out here: one line says how many lines ("… N lines not kept …"), where
  // they would have been.
  void markSkipped(std::size_t lines);

  // The rows come from a cache that only rows changed since are read again for.
  ScreenText text() const;
  // Whether anything on screen changed since the last call, and whether the cursor changed
  // rows; both are reset by the call.
  struct Changes {
    bool screen = false;
    bool cursorRow = false;
  };
  Changes takeChanges();
  // Escape sequences that draw the scrollback, the screen with its colours and attributes, the
  // cursor and the input modes in a terminal of the same size that has just been reset.
  std::string snapshot() const;

  // Whether the program has switched bracketed paste on.
  bool bracketedPaste() const;

  // Frees libvterm's cells of a quiet model: its rows, cursor, pen and modes are kept compact
  // and drawn into a new libvterm the next time the model is used. Not on the alternate screen;
  // a scroll region, tab stops and character sets are not kept. False when it did not sleep.
  bool sleep();
  bool asleep() const { return asleep_ != nullptr; }

  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  std::size_t scrollbackSize() const { return scrollback_.size(); }
  // The scrollback as text, oldest first, with each line's wrap mark.
  struct HistoryLine {
    std::string text;
    bool wrapped = false;
  };
  std::vector<HistoryLine> scrollbackLines() const;
  // The heap the model holds beyond libvterm's own cells, in bytes (for the benchmarks).
  std::size_t scrollbackBytes() const;

 private:
  static int onPushLine(int cols, const VTermScreenCell* cells, void* user);
  static int onPopLine(int cols, VTermScreenCell* cells, void* user);
  static int onTermProp(VTermProp prop, VTermValue* value, void* user);
  static int onDamage(VTermRect rect, void* user);
  static int onMoveRect(VTermRect dest, VTermRect src, void* user);
  static int onMoveCursor(VTermPos pos, VTermPos oldpos, int visible, void* user);
  static void onOutput(const char* bytes, std::size_t len, void* user);
  CellLine encodeScreenRow(int row) const;
  // Redraws libvterm's screen, at the size already set, from `rows` (the screen's rows).
  void redraw(const std::vector<CellLine>& rows, int cursorRow, int cursorCol,
              const CellStyle& pen);
  void markAllRows();
  void compactStyles();
  // Runs `probe`, which makes libvterm answer as the terminal would, and returns its answer.
  template <class Probe>
  std::string probeOutput(Probe probe) const;
  void open() const;  // a new libvterm with the model's callbacks, at the model's size
  // Brings a sleeping model back; every use of libvterm goes through it.
  void awake() const {
    if (asleep_) const_cast<ScreenModel*>(this)->wake();
  }
  void wake();
  // The sequences that set the cursor's visibility and the input modes the program has on.
  std::string modesSequence() const;

  std::uint16_t cols_;
  std::uint16_t rows_;
  mutable VTerm* vt_ = nullptr;
  mutable VTermScreen* screen_ = nullptr;
  struct Asleep {
    std::vector<CellLine> rows;
    int cursorRow = 0, cursorCol = 0;
    CellStyle pen;
    std::string modes;
  };
  mutable std::unique_ptr<Asleep> asleep_;
  const std::size_t scrollbackLimit_;
  mutable StyleTable styles_;  // grows with the styles a snapshot meets on screen
  // Lines that scrolled off the top, as cells.
  std::deque<CellLine> scrollback_;
  // Per row of the screen in use: whether the terminal wrapped the row above into it; and the
  // same for the screen not in use (main or alternate).
  std::vector<bool> wrapped_;
  std::vector<bool> otherWrapped_;
  // A wrap shows as the next glyph landing in the first column of the next row with no cursor
  // movement since a glyph reached the last column.
  int glyphRow_ = -1;
  bool wrapPending_ = false;
  int pushedInScroll_ = 0;  // rows given to the scrollback in the scroll in progress
  bool redrawing_ = false;  // the model draws its own rows: no scrollback, no wraps to detect
  // The rows as text, read again only where libvterm reported a change.
  mutable std::vector<std::string> rowText_;
  mutable std::vector<bool> rowStale_;
  mutable bool anyStale_ = true;
  bool screenChanged_ = true;
  bool cursorRowChanged_ = false;
  int cursorRow_ = 0;
  bool altScreen_ = false;  // libvterm's alternate buffer is allocated
  bool altActive_ = false;  // and in use
  std::string altCarry_;    // the end of the last feed, for a mode split between two feeds
  bool cursorVisible_ = true;
  int mouseMode_ = 0;
  // The answers libvterm writes for the probes; its answers to the program's own queries are
  // dropped (a viewer's terminal answers those).
  mutable std::string probeAnswer_;
  mutable bool probing_ = false;
};

}  // namespace tl::pty
