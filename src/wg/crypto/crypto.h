// The primitives of the Noise IK handshake and the data path: X25519,
// ChaCha20-Poly1305 and XChaCha20-Poly1305, BLAKE2s (hash, keyed MAC with a
// true 16-byte output, HMAC), and the Noise HKDF, on OpenSSL's libcrypto and
// libsodium (Linux) or libgcrypt (Windows).
// Every function is safe to call from several threads at once.
// The constructions (nonces, XChaCha20, HMAC, HKDF, the fast generator) are
// in crypto.cpp, the primitives in openssl.cpp and aead_linux.cpp
// (ChaCha20-Poly1305) or gcrypt.cpp (X25519 through
// gcry_ecc_mul_point); the build leaves the other system's files out
// (velmo_package EXCLUDE).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmo::wg {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;
inline constexpr std::size_t kTagSize = 16;

// Fills out from the operating system's secure random source.
void RandomBytes(std::span<std::uint8_t> out);

// X25519 of a private key and the base point.
void X25519Public(std::span<const std::uint8_t, 32> priv, std::span<std::uint8_t, 32> pub);
// The shared secret; false when it is all zero (a low-order point).
bool X25519(std::span<const std::uint8_t, 32> priv, std::span<const std::uint8_t, 32> pub,
            std::span<std::uint8_t, 32> shared);

// ChaCha20-Poly1305 (RFC 8439) with WireGuard's nonce: 32 zero bits and the
// 64-bit little-endian counter. Seal writes ciphertext and tag (in.size()+16
// bytes) to out, which may be the same memory as in.
void AeadSeal(std::span<const std::uint8_t, 32> key, std::uint64_t counter, std::span<const std::uint8_t> in,
              std::span<const std::uint8_t> ad, std::uint8_t* out);
// Opens in (ciphertext and tag) into out (in.size()-16 bytes, may alias in);
// false when the tag does not match or in is shorter than a tag.
bool AeadOpen(std::span<const std::uint8_t, 32> key, std::uint64_t counter, std::span<const std::uint8_t> in,
              std::span<const std::uint8_t> ad, std::uint8_t* out);
// The same with the full 12-byte nonce of RFC 8439.
void AeadSeal12(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out);
bool AeadOpen12(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out);

// HChaCha20 (draft-irtf-cfrg-xchacha): a subkey from a key and 16 bytes.
void HChaCha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> in,
               std::span<std::uint8_t, 32> out);
// XChaCha20-Poly1305 with a 24-byte nonce.
void XAeadSeal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
               std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out);
bool XAeadOpen(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
               std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out);

// BLAKE2s-256 of the concatenation of up to three parts.
Bytes32 Blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {},
                std::span<const std::uint8_t> c = {});
// Keyed BLAKE2s with a 16-byte output (the output length is a parameter of
// the hash, so this is not a truncated 32-byte digest).
Bytes16 Blake2sMac16(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg);
// Keyed BLAKE2s-256 (for tests against published vectors).
Bytes32 Blake2sMac32(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg);
// HMAC (RFC 2104) over BLAKE2s-256.
Bytes32 HmacBlake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg);

// The Noise HKDF: n outputs (1 to 3) of 32 bytes from a chaining key and
// input keying material.
void Kdf(std::span<const std::uint8_t, 32> ck, std::span<const std::uint8_t> ikm, Bytes32* o1, Bytes32* o2 = nullptr,
         Bytes32* o3 = nullptr);

// Fast random numbers for what needs no secrecy (junk bytes, type values,
// timer jitter): a per-thread xoshiro256** seeded from RandomBytes.
std::uint64_t FastRandom();
// Uniform in [lo, hi].
std::uint32_t FastRandomIn(std::uint32_t lo, std::uint32_t hi);
void FastRandomBytes(std::span<std::uint8_t> out);

// Constant-time comparison.
bool Equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// Erases secret memory so that the compiler keeps the stores.
void Wipe(std::span<std::uint8_t> s);

}  // namespace velmo::wg
