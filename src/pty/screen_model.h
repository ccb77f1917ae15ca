// ScreenModel: what a session's terminal shows, kept by libvterm from the program's output: the
// rendered rows, the cursor, the modes that change what keys send, and up to 1,000 lines of
// scrollback. It renders a snapshot that redraws the same screen in a fresh terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace tl::pty {

inline constexpr std::size_t kScrollbackLines = 1000;
// The largest screen a model keeps, whatever size the terminal is given: a model holds every
// cell, and a client can ask for any size.
inline constexpr std::uint16_t kMaxModelCols = 500;
inline constexpr std::uint16_t kMaxModelRows = 300;

// The screen as text: one string per row (UTF-8, trailing blanks cut), and whether the row runs
// on into the next one because the program's text wrapped at the right margin.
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
  void resize(std::uint16_t cols, std::uint16_t rows);

  ScreenText text() const;
  // Escape sequences that draw the scrollback, the screen with its colours and attributes, the
  // cursor and the input modes in a terminal of the same size that has just been reset.
  std::string snapshot() const;

  // Whether the program has switched bracketed paste on.
  bool bracketedPaste() const;

  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  std::size_t scrollbackSize() const { return scrollback_.size(); }

 private:
  static int onPushLine(int cols, const void* cells, void* user);  // VTermScreenCell
  static int onTermProp(int prop, const void* value, void* user);  // VTermProp, VTermValue
  static void onOutput(const char* bytes, std::size_t len, void* user);
  // Runs `probe`, which makes libvterm answer as the terminal would, and returns its answer.
  template <class Probe>
  std::string probeOutput(Probe probe) const;

  std::uint16_t cols_;
  std::uint16_t rows_;
  VTerm* vt_;
  VTermScreen* screen_;
  const std::size_t scrollbackLimit_;
  // Lines that scrolled off the top, each already rendered with its attributes.
  std::deque<std::string> scrollback_;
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
