// The window sizes a client may give a terminal: any number it sends is clamped into these
// bounds before it reaches the program (a program asked for 0 or 65,535 columns misbehaves).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tl::pty {

inline constexpr int kMinCols = 10, kMaxCols = 500;
inline constexpr int kMinRows = 5, kMaxRows = 200;

inline std::pair<std::uint16_t, std::uint16_t> clampedSize(long long cols, long long rows) {
  return {static_cast<std::uint16_t>(std::clamp<long long>(cols, kMinCols, kMaxCols)),
          static_cast<std::uint16_t>(std::clamp<long long>(rows, kMinRows, kMaxRows))};
}

}  // namespace tl::pty
