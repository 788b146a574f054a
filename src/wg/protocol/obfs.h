// The obfuscation that the device applies on top of WireGuard's messages:
// junk prefixes in front of every message (s1..s4), message-type values drawn
// from ranges (h1..h4), junk datagrams (jc, jmin, jmax) and templated special
// junk datagrams (i1..i5) sent ahead of each handshake initiation. The
// settings and how the wire is classified by them are awg's
// (awg/obfuscation.h); this adds what the sender writes.
#pragma once

#include <cstdint>

#include "awg/obfuscation.h"

namespace velmo::wg {

using awg::Candidates;
using awg::Classify;
using awg::JunkTag;
using awg::JunkTemplate;
using awg::MsgKind;
using awg::Obfuscation;
using awg::PrefixOf;
using awg::RangeOf;
using awg::TypeRange;

using awg::kCookieSize;
using awg::kInitiationSize;
using awg::kMaxHandshakeJunk;
using awg::kMaxJunkCount;
using awg::kMaxJunkSize;
using awg::kMaxTransportJunk;
using awg::kMinTransport;
using awg::kResponseSize;
using awg::kTransportHeader;

// Writes a message's prefix of random bytes and a type value drawn from the
// kind's range in front of the message body: out holds PrefixOf(k) bytes of
// junk, then the 4-byte type (little-endian), then the rest as the caller
// writes it.
void WritePrefixAndType(const Obfuscation& o, MsgKind k, std::uint8_t* out);

// The bytes of one special junk datagram (the tags in order; <t> is Unix
// seconds of `unix_seconds`).
void FillSpecialJunk(const JunkTemplate& t, std::uint32_t unix_seconds, std::uint8_t* out);

}  // namespace velmo::wg
