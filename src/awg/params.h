// AmneziaWG obfuscation settings of one tunnel, as the service's connect reply
// carries them (awg/obfuscation.h has their parsed form). The zero value means plain WireGuard: no junk packets, no
// junk prefixes and the standard message types 1 to 4.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::awg {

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
  // Checks the settings; the first rule that fails gives the error. The
  // device takes them through ObfuscationOf, which runs this first.
  Result<void> Validate() const;
  // The device-level configuration lines, each ended by a line feed. Does not
  // validate: callers validate first.
  std::string UAPI() const;

  // H1..H4 and I1..I5 in order; the views refer to this record.
  std::array<std::string_view, 4> headers() const { return {H1, H2, H3, H4}; }
  std::array<std::string_view, 5> signatures() const { return {I1, I2, I3, I4, I5}; }

  friend bool operator==(const Params&, const Params&) = default;
};

// The length in bytes of a special junk template: a sequence of at least one
// of the tags <t>, <b HEX>, <r N>, <rc N>, <rd N>.
Result<std::int64_t> signatureLen(std::string_view tmpl);

}  // namespace velmo::awg
