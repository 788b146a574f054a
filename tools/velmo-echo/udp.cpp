/*
 * Turns a plain UDP echo request into its reply in the same buffer and then applies the configured
 * faults, cutting the length last; requests that fail the checks give an empty vector.
 */
#include "echo.h"
#include "probe/packet.h"

namespace velmo::echo {

std::vector<std::uint8_t> UDPReply(const Behaviour& b, std::vector<std::uint8_t> req, const AddrPort& from) {
  auto r = probe::DecodeReply(req);
  if (!r || req[4] != probe::kTypePlain) return {};
  probe::MakeReply(req, b.observed ? AddrPort(from.Addr().Unmap(), from.Port()) : AddrPort());
  if (b.wrong_session) probe::PutU64(req.data() + 24, r->Session ^ 0x5A5A5A5A5A5A5A5AULL);
  if (b.bad_magic) req[0] = 'X';
  if (b.type >= 0) req[4] = static_cast<std::uint8_t>(b.type);
  if (b.short_reply) req.resize(probe::kMinPacket - 1);
  return req;
}

}  // namespace velmo::echo
