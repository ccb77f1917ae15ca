// Reflow: a terminal's rows laid out again for a new size. Rows the terminal wrapped join into
// their line and wrap again at the new width, on screen and in the scrollback; lines a program
// broke itself stay as they are. The layout follows xterm.js's own, so that a viewer and the
// model that redraws it agree row for row after any resize.
#pragma once

#include <cstddef>
#include <vector>

#include "pty/cell_line.h"

namespace tl::pty {

struct BufferLayout {
  std::vector<CellLine> lines;  // the scrollback, then the screen
  int ybase = 0;                // the index of the screen's first row
  int cursorRow = 0;            // on screen
  int cursorCol = 0;
};

// Lays `buffer` out again for `newCols` x `newRows`, keeping at most `scrollbackLimit` rows above
// the screen. A group of wrapped rows that holds the cursor keeps its rows, cut to the new
// width: the program redraws the line it is editing itself.
void resizeLayout(BufferLayout& buffer, int oldCols, int oldRows, int newCols, int newRows,
                  std::size_t scrollbackLimit);

}  // namespace tl::pty
