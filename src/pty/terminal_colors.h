// The colours a program's terminal draws with, as the Cockpit's terminal shows them: what the
// daemon answers when a program asks its terminal for its foreground, background, cursor or
// palette colours. Programs pick their own colours from the answer (a light or a dark look), so
// it must be what the user sees.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tl::pty {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct TerminalColors {
  Rgb foreground;
  Rgb background;
  Rgb cursor;
  std::array<Rgb, 16> palette;  // the 16 ANSI colours; 16-255 are xterm's fixed cube and greys
  bool operator==(const TerminalColors&) const = default;

  // The colour of palette entry `index` (0-255).
  Rgb paletteColor(int index) const;

  // The Cockpit's terminal in its default (dark) theme, for as long as no Cockpit has said
  // what it draws with.
  static TerminalColors cockpitDefault();
};

// "#rrggbb" (either letter case); nothing else is a colour here.
std::optional<Rgb> parseHexColor(std::string_view text);
std::string hexColor(Rgb c);
// As xterm reports a colour: "rgb:rrrr/gggg/bbbb", each channel scaled to 16 bits.
std::string xtermColorSpec(Rgb c);

// The colours as JSON: {"foreground":"#rrggbb","background":…,"cursor":…,"palette":[16 of them]}.
std::string colorsJson(const TerminalColors& colors);
// The colours from that JSON, or nullopt with `error` set when any member is missing or not a
// colour, or the palette does not have exactly 16 entries.
std::optional<TerminalColors> parseColorsJson(std::string_view body, std::string& error);

// The colours in force, shared by the sessions that answer with them and the route that sets
// them; safe from any thread.
class TerminalColorsBox {
 public:
  TerminalColors get() const {
    std::lock_guard lock(mu_);
    return colors_;
  }
  void set(const TerminalColors& colors) {
    std::lock_guard lock(mu_);
    colors_ = colors;
  }

 private:
  mutable std::mutex mu_;
  TerminalColors colors_ = TerminalColors::cockpitDefault();
};

}  // namespace tl::pty
