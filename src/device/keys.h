// The device's Curve25519 key pair: a fresh private key, its public key and
// their standard base64 text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::device {

using Key = std::array<std::uint8_t, 32>;

// A random X25519 private key, clamped as RFC 7748 (and WireGuard) keep
// them: the low three bits of the first byte cleared, the top bit of the last
// byte cleared and the one below it set.
Result<Key> NewPrivateKey();
// The public key of a private key (scalar multiplication with the base point).
Result<Key> PublicKeyOf(const Key& private_key);

// Standard base64 with padding (44 characters).
std::string EncodeKey(const Key& k);
// Standard base64 of exactly 32 bytes; anything else is Errc::Invalid.
Result<Key> DecodeKey(std::string_view text);

}  // namespace velmo::device
