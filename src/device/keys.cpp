#include "device/keys.h"

#include <openssl/evp.h>

#include <memory>

namespace velmo::device {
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

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

Result<Key> NewPrivateKey() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return Fail(Errc::Unavailable, "generate key: X25519 key generation failed");
  Pkey pkey(raw);
  Key k{};
  std::size_t len = k.size();
  if (EVP_PKEY_get_raw_private_key(pkey.get(), k.data(), &len) != 1 || len != k.size())
    return Fail(Errc::Unavailable, "generate key: cannot read the private key");
  k[0] &= 248;
  k[31] = static_cast<std::uint8_t>((k[31] & 127) | 64);
  return k;
}

Result<Key> PublicKeyOf(const Key& private_key) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!pkey) return Fail(Errc::Invalid, "public key: not an X25519 private key");
  Key pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size())
    return Fail(Errc::Invalid, "public key: cannot compute it");
  return pub;
}

std::string EncodeKey(const Key& k) {
  std::string out;
  out.reserve(44);
  for (std::size_t i = 0; i < k.size(); i += 3) {
    std::uint32_t v = std::uint32_t(k[i]) << 16;
    if (i + 1 < k.size()) v |= std::uint32_t(k[i + 1]) << 8;
    if (i + 2 < k.size()) v |= k[i + 2];
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(i + 1 < k.size() ? kB64[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < k.size() ? kB64[v & 63] : '=');
  }
  return out;
}

Result<Key> DecodeKey(std::string_view text) {
  // 32 bytes: ten groups of four characters and a last group of three and "=".
  auto bad = [] { return Fail(Errc::Invalid, "key is not standard base64 of 32 bytes"); };
  if (text.size() != 44 || text[43] != '=') return bad();
  Key k{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 43; ++i) {
    int v = B64Value(text[i]);
    if (v < 0) return bad();
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      k[n++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (n != k.size()) return bad();
  return k;
}

}  // namespace velmo::device
