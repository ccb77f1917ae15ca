/*
 * Turns the end of an attempt into the next step without keeping state, so the back-off grows only
 * if the caller passes `nextDelay` back in as `delay`.
 */
#include "relay/retry_policy.h"

#include <algorithm>

#include "relay/relay_protocol.h"

namespace tl::relay {

RetryDecision decideRetry(const AttemptEnd& end, std::chrono::seconds delay) {
  using std::chrono::seconds;
  RetryDecision d;
  switch (end.stage) {
    case AttemptEnd::Stage::Dial:
      d.switchOff = end.httpStatus == 401 || end.httpStatus == 403;
      // The floor affects this wait alone: a 429 at a delay of 2 s waits 15 s, yet the next delay
      // is 4 s.
      d.wait = end.httpStatus == 429 ? std::max(delay, seconds(15)) : delay;
      d.nextDelay = growBackoff(delay);
      break;
    case AttemptEnd::Stage::Handshake:
      d.switchOff = end.closeCode == 4003;
      d.wait = end.closeCode == 4029   ? std::max(delay, seconds(15))
               : end.closeCode == 4009 ? std::max(delay, seconds(5))
                                       : delay;
      d.nextDelay = growBackoff(delay);
      break;
    case AttemptEnd::Stage::Served:
      d.switchOff = end.closeCode == 4003;
      d.wait = seconds(2);
      d.nextDelay = seconds(4);
      break;
  }
  if (d.switchOff) d.wait = d.nextDelay = seconds(0);
  return d;
}

}  // namespace tl::relay
