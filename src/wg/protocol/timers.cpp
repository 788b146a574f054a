/*
 * Draws a random wait of 5 s plus at most 333 ms for each call.
 */
#include "wg/protocol/timers.h"

#include "wg/crypto/crypto.h"

namespace velmo::wg {

Duration RetransmitDelay() {
  auto jitter_ns = std::chrono::duration_cast<Duration>(kRekeyJitterMax).count();
  return kRekeyTimeout + Duration(FastRandomIn(0, static_cast<std::uint32_t>(jitter_ns)));
}

}  // namespace velmo::wg
