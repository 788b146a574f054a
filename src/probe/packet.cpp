#include "probe/packet.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "probe/errors.h"

namespace velmo::probe {

std::size_t ClampRequestSize(std::size_t n) { return std::clamp(n, kMinPacket, kMaxPacket); }

void PutU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void PutU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

Result<void> EncodeRequest(std::span<std::uint8_t> buf, std::uint64_t seq, std::uint64_t session, WallTime sent_at) {
  if (buf.size() < kMinPacket) return Fail(Refuse(Refusal::TooShort));
  std::fill(buf.begin(), buf.end(), std::uint8_t{0});
  std::memcpy(buf.data(), kMagic, 4);
  buf[4] = kTypePlain;
  PutU64(buf.data() + 8, seq);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sent_at.time_since_epoch()).count();
  PutU64(buf.data() + 16, static_cast<std::uint64_t>(ns));
  PutU64(buf.data() + 24, session);
  return Ok();
}

Result<Reply> DecodeReply(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < kMinPacket) return Fail(Refuse(Refusal::TooShort));
  if (std::memcmp(pkt.data(), kMagic, 4) != 0) return Fail(Refuse(Refusal::BadMagic));
  std::uint8_t type = pkt[4];
  if (type != kTypePlain && type != kTypeObserved) return Fail(Refuse(Refusal::UnexpectedType));
  Reply r;
  r.Seq = GetU64(pkt.data() + 8);
  r.SentAt = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(GetU64(pkt.data() + 16)))));
  r.Session = GetU64(pkt.data() + 24);
  if (type == kTypeObserved) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), pkt.data() + 32, 16);
    r.Observed = AddrPort(IPAddr::V6(b).Unmap(), GetU16(pkt.data() + 48));
  }
  return r;
}

void MakeReply(std::span<std::uint8_t> pkt, const AddrPort& observed) {
  if (pkt.size() < kMinPacket) return;
  if (!observed.IsValid()) {
    pkt[4] = kTypePlain;
    return;
  }
  pkt[4] = kTypeObserved;
  const auto& b = observed.Addr().As16();
  std::memcpy(pkt.data() + 32, b.data(), 16);
  PutU16(pkt.data() + 48, observed.Port());
}

}  // namespace velmo::probe
