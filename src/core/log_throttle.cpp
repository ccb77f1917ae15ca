// LogThrottle: one window per key; keys whose window ended are forgotten when the map is full.
#include "core/log_throttle.h"

#include <iterator>

#include "core/log.h"

namespace tl {

std::optional<std::string> LogThrottle::admit(std::string_view kind, std::string_view key,
                                              std::string line, Clock::time_point now) {
  std::string slot(kind);
  slot += '\0';
  slot += key;
  std::lock_guard lock(mu_);
  auto it = entries_.find(slot);
  if (it != entries_.end() && now - it->second.since < window_) {
    ++it->second.held;
    return std::nullopt;
  }
  if (it != entries_.end()) {
    if (it->second.held > 0) {
      line += " (and " + std::to_string(it->second.held) + " more from " + logValue(key) +
              " in the last minute)";
    }
    it->second = Entry{now, 0};
    return line;
  }
  if (entries_.size() >= maxKeys_) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.since >= window_; });
    // Still full: an old key goes; its count of held-back lines is lost, its next line is not.
    if (entries_.size() >= maxKeys_) entries_.erase(entries_.begin());
  }
  entries_.emplace(std::move(slot), Entry{now, 0});
  return line;
}

}  // namespace tl
