// ICMP echo messages as the probers send and read them. The payload of a
// request, numbers big-endian:
//   0  4  magic "VMP1"
//   4  8  session
//   12 8  sequence number
//   20 .. zero
// The header's identifier is the low 16 bits of the session and its sequence
// field the low 16 bits of the sequence number; replies are matched by the
// payload alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "probe/packet.h"

namespace velmo::probe {

inline constexpr std::size_t kICMPHeader = 8;
inline constexpr std::size_t kMinICMPPayload = 20;
inline constexpr std::size_t kMaxICMPPayload = 1400;

inline constexpr std::uint8_t kICMPv4EchoReply = 0;
inline constexpr std::uint8_t kICMPv4Echo = 8;
inline constexpr std::uint8_t kICMPv6EchoRequest = 128;
inline constexpr std::uint8_t kICMPv6EchoReply = 129;

std::size_t ClampICMPPayload(std::size_t n);

// The standard (IANA) name of an ICMP type in lower case; the number for a
// type without one.
std::string ICMPTypeName(bool v6, std::uint8_t type);

// The Internet checksum (RFC 1071) of data, folded and complemented.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

// A whole echo request: header and payload of payload_size bytes (clamped).
// The checksum is filled in for ICMPv4; for ICMPv6 it is left 0, the kernel
// computes it over the pseudo-header.
std::vector<std::uint8_t> BuildEchoRequest(bool v6, std::uint64_t seq, std::uint64_t session, std::size_t payload_size);

// Reads an ICMP message: it must be an echo reply carrying our payload.
// Refusals: fewer than 8 bytes, "probe: packet too short"; another type,
// "probe: unexpected packet type: icmp <name> code <code>"; a payload shorter
// than 20 bytes or without the magic, "probe: bad magic". The session is not
// checked here.
Result<Reply> ParseEchoReply(bool v6, std::span<const std::uint8_t> msg);

}  // namespace velmo::probe
