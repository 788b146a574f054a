// Ed25519 signature checks (RFC 8032), on the system's crypto library:
// OpenSSL's libcrypto on Linux, libgcrypt on Windows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace velmo::device {

// Whether signature (64 bytes) is public_key's (32 bytes) over message. Any
// other length, or a key that is not a curve point, is not valid.
bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                   std::string_view message);

}  // namespace velmo::device
