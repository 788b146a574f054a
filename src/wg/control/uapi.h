// The configuration text of the device: key=value lines, one per line feed,
// in the form of the cross-platform WireGuard configuration protocol.
//
// ParseSet reads a whole "set" text into a DeviceChange without touching any
// device, which then applies it all or not at all. FormatGet prints a
// device's view as the "get" text; the device's drops go in it as extra
// device keys (drop_<reason>=N, only reasons that happened), which `wg`
// passes over as it does the obfuscation's keys. Only the control socket of a tunnel
// daemon speaks this text; the process itself configures with the values.
// Errors name the line by its number and key; the values of key lines
// (private_key, preshared_key, public_key) never appear in an error.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "wg/config.h"

namespace velmo::wg {

// Parses and validates a whole text; current is the obfuscation in force.
// Obfuscation lines change single settings of it, as the text's keys do, and
// the change then carries the whole obfuscation so changed. Errc::Invalid for
// a malformed line or a zero peer key, Errc::Protocol for an unsupported
// protocol_version.
Result<DeviceChange> ParseSet(std::string_view text, const Obfuscation& current);

// The "get" text: private_key, listen_port, fwmark (when set), the
// obfuscation lines, then per peer public_key, preshared_key,
// protocol_version, endpoint (when known), last_handshake_time_sec and _nsec,
// tx_bytes, rx_bytes, persistent_keepalive_interval and one allowed_ip line
// per prefix. Every line ends with a line feed.
std::string FormatGet(const DeviceView& v);

}  // namespace velmo::wg
