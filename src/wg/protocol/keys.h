// Curve25519 keys of the tunnel: parsing and printing (base64 and hex, the
// forms of the configuration text), a fresh clamped private key and the
// public key that belongs to a private one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::wg {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<std::uint8_t, kKeySize>;

// Standard base64 with padding (44 characters) of exactly 32 bytes.
Result<Key> ParseKeyBase64(std::string_view text);
// 64 hexadecimal digits, either case.
Result<Key> ParseKeyHex(std::string_view text);

std::string KeyToBase64(const Key& k);
std::string KeyToHex(const Key& k);  // 64 lower-case digits

// A random private key from the system's secure source, clamped as X25519
// requires (low three bits cleared, top bit cleared, bit 254 set).
Key GeneratePrivateKey();
// The X25519 public key of a private key.
Key PublicKeyOf(const Key& private_key);

bool IsZero(const Key& k);  // constant time
// Constant-time equality of two keys.
bool KeysEqual(const Key& a, const Key& b);

}  // namespace velmo::wg
