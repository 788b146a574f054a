/*
 * Turns a raw IP packet holding an echo request into its reply by editing a copy in place.
 * ICMPReply picks Reply4 or Reply6 from the version in the first byte; each checks the lengths,
 * swaps the addresses, changes the ICMP type and computes the ICMP checksum last. An empty vector
 * means there is nothing to answer.
 */
#include <cstring>

#include "echo.h"
#include "probe/icmp.h"
#include "probe/packet.h"

namespace velmo::echo {

namespace {

constexpr std::uint8_t kProtoICMP = 1;
constexpr std::uint8_t kProtoICMPv6 = 58;

// Changes the session inside our payload, when the payload is ours.
void SpoilSession(std::uint8_t* payload, std::size_t n) {
  // Foreign or short payloads stay as they are; XOR with a nonzero constant is certain to change
  // the session.
  if (n >= probe::kMinICMPPayload && std::memcmp(payload, probe::kMagic, 4) == 0)
    probe::PutU64(payload + 4, probe::GetU64(payload + 4) ^ 0x5A5A5A5A5A5A5A5AULL);
}

std::vector<std::uint8_t> Reply4(const Behaviour& b, std::vector<std::uint8_t> p) {
  if (p.size() < 20) return {};
  std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  std::size_t total = probe::GetU16(&p[2]);
  if (ihl < 20 || total < ihl + probe::kICMPHeader || total > p.size() || p[9] != kProtoICMP) return {};
  // Cuts bytes beyond the IP total length, so they are not echoed.
  p.resize(total);
  std::uint8_t* icmp = p.data() + ihl;
  if (icmp[0] != probe::kICMPv4Echo || icmp[1] != 0) return {};
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[8] = 64;
  p[10] = p[11] = 0;
  probe::PutU16(&p[10], probe::InternetChecksum(std::span<const std::uint8_t>(p.data(), ihl)));
  icmp[0] = probe::kICMPv4EchoReply;
  // Must come before the checksum, so that the reply stays valid ICMP with only its session wrong.
  if (b.wrong_session) SpoilSession(icmp + probe::kICMPHeader, total - ihl - probe::kICMPHeader);
  icmp[2] = icmp[3] = 0;
  probe::PutU16(icmp + 2, probe::InternetChecksum(std::span<const std::uint8_t>(icmp, total - ihl)));
  return p;
}

std::vector<std::uint8_t> Reply6(const Behaviour& b, std::vector<std::uint8_t> p) {
  constexpr std::size_t kHdr = 40;
  // ICMPv6 must follow the fixed header directly; packets with extension headers get no reply.
  if (p.size() < kHdr + probe::kICMPHeader || p[6] != kProtoICMPv6) return {};
  std::size_t len = probe::GetU16(&p[4]);
  if (len < probe::kICMPHeader || kHdr + len > p.size()) return {};
  p.resize(kHdr + len);
  std::uint8_t* icmp = p.data() + kHdr;
  if (icmp[0] != probe::kICMPv6EchoRequest || icmp[1] != 0) return {};
  for (int i = 0; i < 16; ++i) std::swap(p[8 + i], p[24 + i]);
  p[7] = 64;
  icmp[0] = probe::kICMPv6EchoReply;
  if (b.wrong_session) SpoilSession(icmp + probe::kICMPHeader, len - probe::kICMPHeader);
  icmp[2] = icmp[3] = 0;
  // Pseudo-header: source, destination, upper-layer length, next header.
  std::uint32_t sum = 0;
  // Sixteen 16-bit words add up to at most 16 x 65535 = 1048560, so 32 bits hold the sum without
  // folding.
  for (std::size_t i = 8; i < 40; i += 2) sum += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
  sum += static_cast<std::uint32_t>(len);
  sum += kProtoICMPv6;
  probe::PutU16(icmp + 2, probe::InternetChecksum(std::span<const std::uint8_t>(icmp, len), sum));
  return p;
}

}  // namespace

std::vector<std::uint8_t> ICMPReply(const Behaviour& b, const std::vector<std::uint8_t>& pkt) {
  if (pkt.empty()) return {};
  switch (pkt[0] >> 4) {
    case 4: return Reply4(b, pkt);
    case 6: return Reply6(b, pkt);
    default: return {};
  }
}

}  // namespace velmo::echo
