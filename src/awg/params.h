// AmneziaWG obfuscation settings of one tunnel, as the service's connect reply
// carries them. The zero value means plain WireGuard: no junk packets, no
// junk prefixes and the standard message types 1 to 4.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::awg {

// Largest packet the junk settings may produce, bytes.
inline constexpr std::int64_t kMaxPacket = 1280;
// Largest junk prefix of a transport message, bytes.
inline constexpr std::int64_t kMaxS4 = 64;
// Sizes of the handshake messages without their junk prefixes.
inline constexpr std::int64_t kInitiationSize = 148;
inline constexpr std::int64_t kResponseSize = 92;
inline constexpr std::int64_t kCookieReplySize = 64;

// An inclusive range of message-type values.
struct HeaderRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool Contains(std::uint32_t v) const { return v >= start && v <= end; }
  friend bool operator==(const HeaderRange&, const HeaderRange&) = default;
};

struct Params {
  std::int64_t Jc = 0;    // junk packets ahead of each handshake initiation
  std::int64_t Jmin = 0;  // smallest junk packet, bytes
  std::int64_t Jmax = 0;  // largest junk packet, bytes
  std::int64_t S1 = 0;    // junk bytes in front of a handshake initiation
  std::int64_t S2 = 0;    // ... of a handshake response
  std::int64_t S3 = 0;    // ... of a cookie reply
  std::int64_t S4 = 0;    // ... of every transport message
  std::string H1, H2, H3, H4;  // message-type values "N" or "N-M"; empty: 1..4
  std::string I1, I2, I3, I4, I5;  // special junk templates

  // True when any field differs from the zero value (AmneziaWG rather than
  // plain WireGuard).
  bool Enabled() const;
  // Checks the settings; the first rule that fails gives the error.
  Result<void> Validate() const;
  // The device-level configuration lines, each ended by a line feed. Does not
  // validate: callers validate first.
  std::string UAPI() const;

  // H1..H4 and I1..I5 in order; the views refer to this record.
  std::array<std::string_view, 4> headers() const { return {H1, H2, H3, H4}; }
  std::array<std::string_view, 5> signatures() const { return {I1, I2, I3, I4, I5}; }

  friend bool operator==(const Params&, const Params&) = default;
};

// One message-type value: a decimal number N or an inclusive range N-M.
Result<HeaderRange> ParseHeader(std::string_view value);

// The length in bytes of a special junk template: a sequence of tags <t>,
// <b HEX>, <r N>, <rc N>, <rd N>.
Result<std::int64_t> signatureLen(std::string_view tmpl);

}  // namespace velmo::awg
