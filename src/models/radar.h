// RadarThemeCluster and ScopedTicketSpec: the radar board's themes and the ticket a theme is
// scoped into.
#pragma once

#include <string>
#include <vector>

namespace tl {

namespace json {
class Writer;
}

struct RadarThemeCluster {
  std::string themeName;
  int reportersCount = 0;
  std::vector<std::string> signals;
  int impactScore = 0;
  int effortScore = 0;
  std::string status;

  void writeJson(json::Writer& w) const;
};

struct ScopedTicketSpec {
  std::string ticketId;
  std::string theme;
  std::string title;
  std::string problemStatement;
  std::string proposedSolution;
  std::vector<std::string> targetFiles;
  std::vector<std::string> testCriteria;
  std::string assignedRole;

  void writeJson(json::Writer& w) const;
};

}  // namespace tl
