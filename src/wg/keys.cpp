/*
 * Converts 32-byte keys to and from base64 and hex, makes clamped private keys, derives public
 * keys and compares keys. The functions share no state. B64Value and HexValue report a bad
 * character as -1, which the parsers turn into an Invalid error, so a parser yields either a whole
 * key or none.
 */
#include "wg/keys.h"

#include <openssl/crypto.h>

#include "wg/crypto.h"

namespace velmo::wg {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Key> ParseKeyBase64(std::string_view text) {
  // 32 bytes are 43 significant characters and one "=".
  if (text.size() != 44 || text[43] != '=') return Fail(Errc::Invalid, "key must be 32 bytes of base64");
  Key k{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 43; ++i) {
    int v = B64Value(text[i]);
    if (v < 0) return Fail(Errc::Invalid, "key must be 32 bytes of base64");
    // acc queues bits not yet written. After one character it holds 6 bits; the second makes 12,
    // giving a byte and leaving 4; the third leaves 2 and the fourth leaves 0.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      k[n++] = static_cast<std::uint8_t>(acc >> bits);
      // Drops the bits just written, so that after the loop acc holds only the two leftover bits
      // that are tested there.
      acc &= (1u << bits) - 1;
    }
  }
  // Two bits are left over; a canonical encoding has them zero.
  if (n != kKeySize || acc != 0) return Fail(Errc::Invalid, "key must be 32 bytes of base64");
  return k;
}

Result<Key> ParseKeyHex(std::string_view text) {
  if (text.size() != 2 * kKeySize) return Fail(Errc::Invalid, "key must be 64 hexadecimal digits");
  Key k{};
  for (std::size_t i = 0; i < kKeySize; ++i) {
    int h = HexValue(text[2 * i]), l = HexValue(text[2 * i + 1]);
    if (h < 0 || l < 0) return Fail(Errc::Invalid, "key must be 64 hexadecimal digits");
    // High digit first: "2a" becomes 2 << 4 | 10 = 42.
    k[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return k;
}

std::string KeyToBase64(const Key& k) {
  std::string out;
  out.reserve(44);
  std::size_t i = 0;
  // Stops at i = 30 with 40 characters written; the tail below adds three more and the padding.
  for (; i + 3 <= k.size(); i += 3) {
    std::uint32_t v = std::uint32_t(k[i]) << 16 | std::uint32_t(k[i + 1]) << 8 | k[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  // 32 = 30 + 2: two bytes remain.
  std::uint32_t v = std::uint32_t(k[i]) << 16 | std::uint32_t(k[i + 1]) << 8;
  out.push_back(kB64[(v >> 18) & 63]);
  out.push_back(kB64[(v >> 12) & 63]);
  // Carries the last byte's low four bits and two zero bits, the zeros ParseKeyBase64 insists on.
  out.push_back(kB64[(v >> 6) & 63]);
  out.push_back('=');
  return out;
}

std::string KeyToHex(const Key& k) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * kKeySize, '0');
  for (std::size_t i = 0; i < kKeySize; ++i) {
    out[2 * i] = kHex[k[i] >> 4];
    out[2 * i + 1] = kHex[k[i] & 15];
  }
  return out;
}

Key GeneratePrivateKey() {
  Key k{};
  RandomBytes(k);
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
  return k;
}

Key PublicKeyOf(const Key& private_key) {
  Key pub{};
  X25519Public(private_key, pub);
  return pub;
}

bool IsZero(const Key& k) {
  std::uint8_t acc = 0;
  // No early exit, so the time taken does not tell where a nonzero byte stands.
  for (std::uint8_t b : k) acc |= b;
  return acc == 0;
}

bool KeysEqual(const Key& a, const Key& b) { return CRYPTO_memcmp(a.data(), b.data(), kKeySize) == 0; }

}  // namespace velmo::wg
