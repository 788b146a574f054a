/*
 * Parses and prints keys, makes private keys and derives public ones. Base64 is left to the shared
 * codec with a length check on top, while hex is handled here digit by digit; the functions share
 * no state.
 */
#include "wg/protocol/keys.h"

#include <algorithm>

#include "base/base64.h"
#include "wg/crypto/crypto.h"

namespace velmo::wg {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Key> ParseKeyBase64(std::string_view text) {
  auto bytes = Base64Decode(text);
  // The length check also protects the copy below: well-formed base64 of more than 32 bytes would
  // run past k.
  if (!bytes || bytes->size() != kKeySize) return Fail(Errc::Invalid, "key must be 32 bytes of base64");
  Key k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

Result<Key> ParseKeyHex(std::string_view text) {
  if (text.size() != 2 * kKeySize) return Fail(Errc::Invalid, "key must be 64 hexadecimal digits");
  Key k{};
  for (std::size_t i = 0; i < kKeySize; ++i) {
    int h = HexValue(text[2 * i]), l = HexValue(text[2 * i + 1]);
    // A bad digit is -1 and must be caught before the two halves are combined.
    if (h < 0 || l < 0) return Fail(Errc::Invalid, "key must be 64 hexadecimal digits");
    k[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return k;
}

std::string KeyToBase64(const Key& k) { return Base64Encode(k); }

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
  // Whatever the random byte was, the result lies in 64..127.
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
  return k;
}

Key PublicKeyOf(const Key& private_key) {
  Key pub{};
  X25519Public(private_key, pub);
  return pub;
}

bool IsZero(const Key& k) {
  // ORs all bytes without stopping early, which keeps the time independent of the contents.
  std::uint8_t acc = 0;
  for (std::uint8_t b : k) acc |= b;
  return acc == 0;
}

bool KeysEqual(const Key& a, const Key& b) { return Equal(a, b); }

}  // namespace velmo::wg
