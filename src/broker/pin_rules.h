// The rules of pairing PINs: their form, their lifetime, and how many claims the broker answers.
// Pure, so a table test covers them; the store and the routes apply them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tl::broker {

inline constexpr std::chrono::seconds kPinLifetime{300};
// Claims answered per client address, and for all addresses together, in any sliding window.
inline constexpr int kClaimsPerAddress = 10;
inline constexpr int kClaimsOverall = 120;
inline constexpr std::chrono::seconds kClaimWindow{600};

// A PIN as a claim sends it: six digits, hyphens and surrounding blanks allowed. Nullopt when
// it is not six digits, which is refused before any lookup.
std::optional<std::string> canonicalPin(std::string_view text);

// Six random digits, never with a leading zero, so they read the same as a number.
std::string freshPin();

// The PIN as the phone shows it: "123-456".
std::string displayPin(std::string_view pin);

// Counts attempts in sliding windows: one per client address and one for everybody (so it
// remembers at most `overall` addresses). Not thread-safe; the caller holds its lock. By
// default it counts pairing claims.
class ClaimLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  ClaimLimiter(int perAddress = kClaimsPerAddress, int overall = kClaimsOverall,
               std::chrono::seconds window = kClaimWindow)
      : perAddressLimit_(perAddress), overallLimit_(overall), window_(window) {}
  // Whether one more attempt from `address` at `now` may be answered; records it when so.
  bool allow(const std::string& address, Clock::time_point now);

 private:
  void forgetBefore(Clock::time_point cutoff);

  const int perAddressLimit_;
  const int overallLimit_;
  const std::chrono::seconds window_;

  std::map<std::string, std::deque<Clock::time_point>> perAddress_;
  std::deque<Clock::time_point> overall_;
};

}  // namespace tl::broker
