// What the relay client does after a connection attempt ends: switch the relay off for good
// (the broker no longer knows this device), or wait and try again, backing off.
#pragma once

#include <chrono>

namespace tl::relay {

struct AttemptEnd {
  enum class Stage {
    Dial,       // no connection: refused upgrade (httpStatus) or a network failure
    Handshake,  // connected, but the handshake failed (closeCode when the broker closed)
    Served,     // the connection was up and has ended (closeCode when the broker closed)
  };
  Stage stage = Stage::Dial;
  int httpStatus = 0;
  int closeCode = 0;
};

struct RetryDecision {
  bool switchOff = false;
  std::chrono::seconds wait{0};       // before the next attempt
  std::chrono::seconds nextDelay{0};  // the back-off the attempt after that starts from
  bool operator==(const RetryDecision&) const = default;
};

// `delay` is the current back-off. Refused credentials (401, 403) and a revoked device (4003)
// switch the relay off; rate limits (429, 4029) wait at least 15 s and a replaced connection
// (4009) at least 5 s; a connection that was up retries after 2 s with the back-off reset.
RetryDecision decideRetry(const AttemptEnd& end, std::chrono::seconds delay);

}  // namespace tl::relay
