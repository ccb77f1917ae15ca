// Terminal colours: the Cockpit's default, their hex and xterm forms, and their JSON.
#include "pty/terminal_colors.h"

#include <boost/json.hpp>
#include <cstdio>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace tl::pty {
namespace {

constexpr Rgb rgb(std::uint32_t hex) {
  return {static_cast<std::uint8_t>(hex >> 16), static_cast<std::uint8_t>(hex >> 8),
          static_cast<std::uint8_t>(hex)};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The levels of xterm's 6x6x6 colour cube (entries 16-231).
constexpr std::array<std::uint8_t, 6> kCubeLevels = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};

}  // namespace

Rgb TerminalColors::paletteColor(int index) const {
  if (index < 16) return palette[static_cast<std::size_t>(index)];
  if (index < 232) {
    const int i = index - 16;
    return {kCubeLevels[static_cast<std::size_t>(i / 36)],
            kCubeLevels[static_cast<std::size_t>(i / 6 % 6)],
            kCubeLevels[static_cast<std::size_t>(i % 6)]};
  }
  const auto grey = static_cast<std::uint8_t>(8 + (index - 232) * 10);
  return {grey, grey, grey};
}

TerminalColors TerminalColors::cockpitDefault() {
  // The dark theme of the Cockpit's session cards; its palette is xterm.js's own.
  return {
      .foreground = rgb(0xd6d3d1),
      .background = rgb(0x0c0a09),
      .cursor = rgb(0xfb923c),
      .palette = {rgb(0x2e3436), rgb(0xcc0000), rgb(0x4e9a06), rgb(0xc4a000), rgb(0x3465a4),
                  rgb(0x75507b), rgb(0x06989a), rgb(0xd3d7cf), rgb(0x555753), rgb(0xef2929),
                  rgb(0x8ae234), rgb(0xfce94f), rgb(0x729fcf), rgb(0xad7fa8), rgb(0x34e2e2),
                  rgb(0xeeeeec)},
  };
}

std::optional<Rgb> parseHexColor(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::array<std::uint8_t, 3> channels{};
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = hexDigit(text[1 + 2 * i]), lo = hexDigit(text[2 + 2 * i]);
    if (hi < 0 || lo < 0) return std::nullopt;
    channels[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgb{channels[0], channels[1], channels[2]};
}

std::string hexColor(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

std::string xtermColorSpec(Rgb c) {
  // xterm repeats each 8-bit channel to fill 16 bits (0xab -> 0xabab).
  char buf[24];
  std::snprintf(buf, sizeof buf, "rgb:%02x%02x/%02x%02x/%02x%02x", c.r, c.r, c.g, c.g, c.b, c.b);
  return buf;
}

std::string colorsJson(const TerminalColors& colors) {
  json::Writer w;
  w.beginObject()
      .field("foreground", hexColor(colors.foreground))
      .field("background", hexColor(colors.background))
      .field("cursor", hexColor(colors.cursor))
      .key("palette")
      .beginArray();
  for (const Rgb& c : colors.palette) w.value(hexColor(c));
  w.endArray().endObject();
  return w.str();
}

std::optional<TerminalColors> parseColorsJson(std::string_view body, std::string& error) {
  json::DecodeError err;
  auto v = json::parseObjectBody(body, "TerminalColors", err);
  if (!v) {
    error = err.message;
    return std::nullopt;
  }
  const boost::json::object& obj = v->is_object() ? v->get_object() : boost::json::object{};
  auto color = [&](std::string_view name, Rgb& out) {
    const boost::json::value* m = obj.if_contains(name);
    const std::optional<Rgb> c =
        m && m->is_string() ? parseHexColor(m->get_string()) : std::nullopt;
    if (!c) {
      if (error.empty()) error = std::string(name) + " must be a colour as #rrggbb";
      return false;
    }
    out = *c;
    return true;
  };
  TerminalColors colors;
  bool ok = color("foreground", colors.foreground);
  ok = color("background", colors.background) && ok;
  ok = color("cursor", colors.cursor) && ok;
  const boost::json::value* palette = obj.if_contains("palette");
  if (!palette || !palette->is_array() || palette->get_array().size() != colors.palette.size()) {
    if (error.empty()) error = "palette must list 16 colours";
    return std::nullopt;
  }
  for (std::size_t i = 0; i < colors.palette.size(); ++i) {
    const boost::json::value& entry = palette->get_array()[i];
    const std::optional<Rgb> c =
        entry.is_string() ? parseHexColor(entry.get_string()) : std::nullopt;
    if (!c) {
      if (error.empty()) error = "palette entry " + std::to_string(i) + " must be #rrggbb";
      return std::nullopt;
    }
    colors.palette[i] = *c;
  }
  if (!ok) return std::nullopt;
  return colors;
}

}  // namespace tl::pty
