/*
 * Sorts datagrams by passing them to awg::Classify with the stored prefixes and type ranges, and
 * reads packet keys at fixed offsets behind the transport junk.
 */
#include "antiloss/format.h"


namespace velmo::antiloss {

namespace {

// Assembles little-endian bytes one by one, so neither alignment nor host byte order matters.
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint64_t Load64(const std::uint8_t* p) { return std::uint64_t{Load32(p)} | std::uint64_t{Load32(p + 4)} << 32; }

}  // namespace

Format::Format(const awg::Obfuscation& o) : wire_(o) { wire_.i = {}; }

Result<Format> Format::From(const awg::Params& p) {
  auto o = awg::ObfuscationOf(p);
  if (!o) return Fail(o.error());
  return Format(*o);
}

Kind Format::Classify(std::span<const std::uint8_t> d) const {
  awg::Candidates c = awg::Classify(wire_, d);
  if (c.handshake) {
    switch (*c.handshake) {
      case awg::MsgKind::Initiation: return Kind::Initiation;
      case awg::MsgKind::Response: return Kind::Response;
      case awg::MsgKind::Cookie: return Kind::CookieReply;
      case awg::MsgKind::Transport: break;
    }
  }
  // Reached only when no handshake kind matched, so a handshake reading wins over a transport one.
  return c.transport ? Kind::Transport : Kind::Other;
}

bool Format::Copyable(std::span<const std::uint8_t> d, std::size_t max_size) const {
  // Keeps the unsigned subtraction below from wrapping.
  if (d.size() < wire_.s4) return false;
  std::size_t body = d.size() - wire_.s4;
  return body > kKeepaliveSize && body <= max_size && Classify(d) == Kind::Transport;
}

// Checks no length. With 8 junk bytes, the receiver is at 12 to 15 and the counter at 16 to 23.
PacketKey Format::KeyOf(std::span<const std::uint8_t> d) const {
  return {Load32(d.data() + wire_.s4 + 4), Load64(d.data() + wire_.s4 + 8)};
}

}  // namespace velmo::antiloss
