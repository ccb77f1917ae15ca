/*
 * Normalises, draws and formats pairing PINs, and limits attempts with two sliding windows. The
 * limiter first drops expired times, then checks the shared count before the address's own, and
 * records an attempt in both queues or in neither.
 */
#include "broker/pin_rules.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace tl::broker {

std::optional<std::string> canonicalPin(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    // The size test refuses a seventh digit at once, so long input never grows the string.
    if (c < '0' || c > '9' || digits.size() == 6) return std::nullopt;
    digits.push_back(c);
  }
  if (digits.size() != 6) return std::nullopt;
  return digits;
}

std::string freshPin() {
  // Rejection sampling keeps every PIN from 100000 to 999999 equally likely.
  for (;;) {
    std::uint32_t n = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
      throw std::runtime_error("no randomness for a PIN");
    }
    constexpr std::uint32_t kSpan = 900000;
    // The largest multiple of 900000 within range, 4294800000; draws from there up are repeated,
    // since they would favour the low PINs.
    constexpr std::uint32_t kLimit = UINT32_MAX - UINT32_MAX % kSpan;
    if (n >= kLimit) continue;
    return std::to_string(100000 + n % kSpan);
  }
}

std::string displayPin(std::string_view pin) {
  if (pin.size() != 6) return std::string(pin);
  return std::string(pin.substr(0, 3)) + "-" + std::string(pin.substr(3));
}

// Popping from the front relies on times being added in rising order. A time equal to the cutoff
// is dropped too, so an attempt at second 0 no longer counts at second 600 of a 600-second window.
void ClaimLimiter::forgetBefore(Clock::time_point cutoff) {
  while (!overall_.empty() && overall_.front() <= cutoff) overall_.pop_front();
  for (auto it = perAddress_.begin(); it != perAddress_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
    it = times.empty() ? perAddress_.erase(it) : std::next(it);
  }
}

bool ClaimLimiter::allow(const std::string& address, Clock::time_point now) {
  forgetBefore(now - window_);
  if (static_cast<int>(overall_.size()) >= overallLimit_) return false;
  auto& times = perAddress_[address];
  // A refused attempt is not recorded, so retrying does not lengthen the wait.
  if (static_cast<int>(times.size()) >= perAddressLimit_) return false;
  times.push_back(now);
  overall_.push_back(now);
  return true;
}

}  // namespace tl::broker
