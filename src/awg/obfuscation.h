// The obfuscation as the tunnel device and the packet-copy layer use it: the
// settings of Params parsed once into numbers, type ranges and junk
// templates, and how a datagram on the wire is told apart by them. The zero
// value is plain WireGuard, byte for byte.
//
// This is the one place where message-type values and special junk templates
// are parsed; ObfuscationOf is the one way from the service's Params to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "awg/params.h"
#include "base/error.h"

namespace velmo::awg {

// An inclusive range of message-type values.
struct TypeRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  bool Contains(std::uint32_t t) const { return t >= lo && t <= hi; }
  bool Overlaps(const TypeRange& o) const { return o.hi >= lo && hi >= o.lo; }
  friend bool operator==(const TypeRange&, const TypeRange&) = default;
};
using HeaderRange = TypeRange;

// One message-type value: a decimal number N or an inclusive range N-M
// (unsigned 32-bit, M >= N).
Result<TypeRange> ParseHeader(std::string_view value);
std::string FormatTypeRange(const TypeRange& r);  // "N" when lo == hi

// One tag of a special-junk template.
struct JunkTag {
  enum class Kind : std::uint8_t {
    Timestamp,  // <t>: Unix seconds, 4 bytes big-endian
    Bytes,      // <b 0xHEX>: fixed bytes
    Random,     // <r N>: N random bytes
    Letters,    // <rc N>: N random ASCII letters
    Digits,     // <rd N>: N random decimal digits
  };
  Kind kind = Kind::Bytes;
  std::uint32_t size = 0;           // bytes this tag produces
  std::vector<std::uint8_t> bytes;  // Kind::Bytes only
  friend bool operator==(const JunkTag&, const JunkTag&) = default;
};

struct JunkTemplate {
  std::string text;  // as configured, for printing the configuration back
  std::vector<JunkTag> tags;
  std::size_t Size() const;
  bool Empty() const { return tags.empty(); }
  friend bool operator==(const JunkTemplate&, const JunkTemplate&) = default;
};

// Parses a template such as "<b 0xc0ffee><t><r 16>". Text of blanks only
// gives an empty template.
Result<JunkTemplate> ParseJunkTemplate(std::string_view text);

// Message sizes of the wire without junk prefixes.
inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieSize = 64;
inline constexpr std::size_t kTransportHeader = 16;
inline constexpr std::size_t kMinTransport = kTransportHeader + 16;  // a keepalive

// Upper bounds the device accepts.
inline constexpr std::uint32_t kMaxJunkCount = 128;
inline constexpr std::uint32_t kMaxJunkSize = 1280;       // jmax, template length
inline constexpr std::uint32_t kMaxHandshakeJunk = 1280;  // s1, s2, s3
inline constexpr std::uint32_t kMaxTransportJunk = 64;    // s4

struct Obfuscation {
  std::uint32_t jc = 0, jmin = 0, jmax = 0;
  std::uint32_t s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  TypeRange h1{1, 1}, h2{2, 2}, h3{3, 3}, h4{4, 4};
  std::array<JunkTemplate, 5> i;

  // True for a configuration key this record owns: s1..s4, h1..h4, jc, jmin,
  // jmax, i1..i5.
  static bool IsKey(std::string_view key);
  // Applies one key=value line of the configuration text; Errc::Invalid for
  // a value that does not parse, Errc::NotFound for a key it does not own.
  Result<void> Set(std::string_view key, std::string_view value);
  // The configuration lines of this record ("s1=0\n"...), every key given.
  std::string Lines() const;

  // Checks bounds and that the four type ranges are pairwise disjoint, so a
  // received message has at most one kind.
  Result<void> Validate() const;
  // Plain WireGuard: no junk, no prefixes, types 1..4.
  bool Plain() const;

  friend bool operator==(const Obfuscation&, const Obfuscation&) = default;
};

// The device's obfuscation of the service's settings: p.Validate(), then
// every field parsed. Empty H1..H4 give the standard types 1..4.
Result<Obfuscation> ObfuscationOf(const Params& p);

// Message kinds of the wire.
enum class MsgKind : std::uint8_t { Initiation = 1, Response = 2, Cookie = 3, Transport = 4 };

// The junk prefix in front of a kind's messages, and its type range.
std::size_t PrefixOf(const Obfuscation& o, MsgKind k);
const TypeRange& RangeOf(const Obfuscation& o, MsgKind k);

// The kinds a received datagram may be, by its length and the type behind
// each kind's prefix: at most one handshake kind (tried in the order
// initiation, response, cookie reply) and possibly also transport, since a
// transport datagram can have a handshake's length and, with wide type
// ranges, a matching value where that handshake's type would stand. The
// receiver tries the handshake first and falls back to transport.
struct Candidates {
  std::optional<MsgKind> handshake;
  bool transport = false;
  bool Empty() const { return !handshake && !transport; }
};
Candidates Classify(const Obfuscation& o, std::span<const std::uint8_t> datagram);

}  // namespace velmo::awg
