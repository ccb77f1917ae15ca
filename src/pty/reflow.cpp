// Reflow of a buffer of CellLines: the row changes, then joining or splitting wrapped lines,
// then the viewport's adjustment, in the order xterm.js applies them.
#include "pty/reflow.h"

#include <algorithm>

namespace tl::pty {
namespace {

bool isWideAt(const std::vector<CellView>& cells, std::size_t i) {
  return i + 1 < cells.size() && cells[i].kind == CellKind::Char &&
         cells[i + 1].kind == CellKind::WideRest;
}

// The row's length up to its last written cell.
std::size_t trimmedLength(const std::vector<CellView>& cells) {
  std::size_t n = cells.size();
  while (n > 0 && !cells[n - 1].hasContent()) --n;
  return n;
}

// The cells of a group of wrapped rows as one line: every row but the last counts whole (less
// the empty cell a wide character left at its end when it moved on to the next row).
std::vector<CellView> joinGroup(const std::vector<CellLine>& lines, std::size_t first,
                                std::size_t count, int oldCols) {
  std::vector<CellView> out;
  std::vector<CellView> next = cellsOf(lines[first]);
  for (std::size_t j = 0; j < count; ++j) {
    std::vector<CellView> row = std::move(next);
    if (j + 1 < count) next = cellsOf(lines[first + j + 1]);
    std::size_t len;
    if (j + 1 == count) {
      len = trimmedLength(row);
    } else {
      len = static_cast<std::size_t>(oldCols);
      const bool endsEmpty = row.size() < len || row[len - 1].kind == CellKind::Empty;
      if (endsEmpty && isWideAt(next, 0)) --len;
    }
    for (std::size_t c = 0; c < len; ++c) {
      out.push_back(c < row.size() ? row[c] : CellView{CellKind::Empty, {}, 0});
    }
  }
  return out;
}

// Splits a joined line into rows of `cols`; a wide character that would straddle the margin
// starts the next row.
std::vector<CellLine> splitLine(const std::vector<CellView>& cells, int cols, bool firstWrapped) {
  std::vector<CellLine> out;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(cells.size() - at, static_cast<std::size_t>(cols));
    if (n == static_cast<std::size_t>(cols) && n > 1 && isWideAt(cells, at + n - 1)) --n;
    CellLineBuilder b;
    for (std::size_t c = at; c < at + n; ++c) b.add(cells[c]);
    out.push_back(b.finish(out.empty() ? firstWrapped : true));
    at += n;
  } while (at < cells.size());
  return out;
}

CellLine cutTo(const CellLine& line, int cols) {
  if (line.cells <= cols) return line;
  std::vector<CellView> cells = cellsOf(line);
  CellLineBuilder b;
  for (int c = 0; c < cols; ++c) b.add(cells[c]);
  return b.finish(line.wrapped);
}

void reflowLarger(BufferLayout& b, int oldCols, int newCols, int newRows) {
  const std::size_t cursorAt = static_cast<std::size_t>(b.ybase + b.cursorRow);
  std::vector<CellLine> out;
  out.reserve(b.lines.size());
  int removed = 0;
  for (std::size_t y = 0; y < b.lines.size();) {
    std::size_t end = y + 1;
    while (end < b.lines.size() && b.lines[end].wrapped) ++end;
    const std::size_t count = end - y;
    if (count == 1 || (cursorAt >= y && cursorAt < end)) {
      for (std::size_t i = y; i < end; ++i) out.push_back(std::move(b.lines[i]));
    } else {
      std::vector<CellLine> rows =
          splitLine(joinGroup(b.lines, y, count, oldCols), newCols, b.lines[y].wrapped);
      removed += static_cast<int>(count - std::min(count, rows.size()));
      rows.resize(std::min(count, rows.size()));
      for (auto& row : rows) out.push_back(std::move(row));
    }
    y = end;
  }
  b.lines = std::move(out);
  // The rows freed at the bottom of the content are filled from the scrollback, or, with none
  // left, the cursor moves up with the content.
  for (int i = 0; i < removed; ++i) {
    if (b.ybase == 0) {
      if (b.cursorRow > 0) --b.cursorRow;
      if (b.lines.size() < static_cast<std::size_t>(newRows)) b.lines.emplace_back();
    } else {
      --b.ybase;
    }
  }
}

void reflowSmaller(BufferLayout& b, int oldCols, int newCols, int newRows, std::size_t maxLength) {
  // Groups are split from the bottom up; each group's new rows replace its old ones.
  struct Replacement {
    std::size_t first, count;
    std::vector<CellLine> rows;
  };
  std::vector<Replacement> replaced;
  std::size_t length = b.lines.size();  // shortened by the rows taken off the bottom
  std::size_t inserted = 0;
  for (int y = static_cast<int>(b.lines.size()) - 1; y >= 0; --y) {
    if (static_cast<std::size_t>(y) >= length) continue;
    const CellLine& last = b.lines[y];
    if (!last.wrapped && (last.cells <= newCols ||
                          trimmedLength(cellsOf(last)) <= static_cast<std::size_t>(newCols))) {
      continue;
    }
    const int end = y + 1;
    while (b.lines[y].wrapped && y > 0) --y;
    const std::size_t count = static_cast<std::size_t>(end - y);
    const int cursorAt = b.ybase + b.cursorRow;
    if (cursorAt >= y && cursorAt < end) continue;
    std::vector<CellLine> rows =
        splitLine(joinGroup(b.lines, y, count, oldCols), newCols, b.lines[y].wrapped);
    while (rows.size() < count) {
      rows.emplace_back();
      rows.back().wrapped = true;
    }
    const int added = static_cast<int>(rows.size() - count);
    int trimmed;
    if (b.ybase == 0 && static_cast<std::size_t>(b.cursorRow) != length - 1) {
      trimmed = std::max(0, b.cursorRow - static_cast<int>(maxLength) + added);
    } else {
      trimmed = std::max(0, static_cast<int>(length) - static_cast<int>(maxLength) + added);
    }
    inserted += static_cast<std::size_t>(added);
    replaced.push_back({static_cast<std::size_t>(y), count, std::move(rows)});
    for (int adjust = added - trimmed; adjust > 0; --adjust) {
      if (b.ybase == 0) {
        if (b.cursorRow < newRows - 1) {
          ++b.cursorRow;
          if (length > 0) --length;  // the bottom row makes room
        } else {
          ++b.ybase;
        }
      } else if (static_cast<std::size_t>(b.ybase) + newRows <
                 std::min(maxLength, length + inserted)) {
        ++b.ybase;
      }
    }
  }
  if (replaced.empty()) {
    b.lines.resize(length);
    return;
  }
  std::vector<CellLine> out;
  out.reserve(length + inserted);
  std::size_t y = 0;
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    for (; y < it->first && y < length; ++y) out.push_back(std::move(b.lines[y]));
    for (auto& row : it->rows) out.push_back(std::move(row));
    y = it->first + it->count;
  }
  for (; y < length; ++y) out.push_back(std::move(b.lines[y]));
  // Rows past the buffer's length fall off the top; the screen's start already allows for them.
  if (out.size() > maxLength) {
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - maxLength));
  }
  b.lines = std::move(out);
}

}  // namespace

void resizeLayout(BufferLayout& b, int oldCols, int oldRows, int newCols, int newRows,
                  std::size_t scrollbackLimit) {
  const std::size_t maxLength = scrollbackLimit + static_cast<std::size_t>(newRows);
  while (b.lines.size() < static_cast<std::size_t>(b.ybase + oldRows)) b.lines.emplace_back();

  // The rows first: a taller screen takes rows back from the scrollback while nothing is below
  // the cursor, a shorter one drops the rows below the cursor before it scrolls.
  int addToY = 0;
  if (oldRows < newRows) {
    for (int y = oldRows; y < newRows; ++y) {
      if (b.lines.size() >= static_cast<std::size_t>(newRows + b.ybase)) continue;
      if (b.ybase > 0 &&
          b.lines.size() <= static_cast<std::size_t>(b.ybase + b.cursorRow + addToY + 1)) {
        --b.ybase;
        ++addToY;
      } else {
        b.lines.emplace_back();
      }
    }
  } else {
    for (int y = oldRows; y > newRows; --y) {
      if (b.lines.size() <= static_cast<std::size_t>(newRows + b.ybase)) continue;
      if (b.lines.size() > static_cast<std::size_t>(b.ybase + b.cursorRow + 1)) {
        b.lines.pop_back();
      } else {
        ++b.ybase;
      }
    }
  }
  if (b.lines.size() > maxLength) {
    const std::size_t trim = b.lines.size() - maxLength;
    b.lines.erase(b.lines.begin(), b.lines.begin() + static_cast<std::ptrdiff_t>(trim));
    b.ybase = std::max(0, b.ybase - static_cast<int>(trim));
  }
  b.cursorCol = std::min(b.cursorCol, newCols - 1);
  b.cursorRow = std::min(b.cursorRow, newRows - 1) + addToY;

  if (scrollbackLimit > 0 && newCols != oldCols) {
    if (newCols > oldCols) {
      reflowLarger(b, oldCols, newCols, newRows);
    } else {
      reflowSmaller(b, oldCols, newCols, newRows, maxLength);
    }
  }
  if (newCols < oldCols) {
    for (auto& line : b.lines) line = cutTo(line, newCols);
  }
  if (b.lines.size() > maxLength) {
    const std::size_t trim = b.lines.size() - maxLength;
    b.lines.erase(b.lines.begin(), b.lines.begin() + static_cast<std::ptrdiff_t>(trim));
    b.ybase = std::max(0, b.ybase - static_cast<int>(trim));
  }
  while (b.lines.size() < static_cast<std::size_t>(b.ybase + newRows)) b.lines.emplace_back();
  b.ybase = std::min(b.ybase, static_cast<int>(b.lines.size()) - newRows);
  b.ybase = std::max(b.ybase, 0);
  b.cursorRow = std::clamp(b.cursorRow, 0, newRows - 1);
}

}  // namespace tl::pty
