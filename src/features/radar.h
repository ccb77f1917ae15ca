// The radar board: four fixed feature themes, and the scoping of a theme into a ticket by a
// keyword lookup with a generic fallback. Nothing is stored and no event is sent.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "models/radar.h"
#include "server/route_table.h"

namespace tl {

// The ticket for theme text `theme` ("" means the first theme); `nowMillis` numbers a generic
// ticket. Pure, for tests.
ScopedTicketSpec scopeTheme(std::string_view theme, std::int64_t nowMillis);

class RadarBoard {
 public:
  explicit RadarBoard(const Clock& clock) : clock_(clock) { initRadarThemes(); }
  void registerRoutes(http::RouteTable& routes);

  void handleRadarThemes(http::Context& ctx);
  void handleRadarScope(http::Context& ctx);

 private:
  void initRadarThemes();

  const Clock& clock_;
  mutable std::shared_mutex radarMu;
  std::vector<RadarThemeCluster> radarThemes;
};

}  // namespace tl
