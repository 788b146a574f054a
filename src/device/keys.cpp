/*
 * Makes X25519 private keys with OpenSSL, computes their public keys and turns keys into base64
 * text and back. The OpenSSL objects sit in owning pointers, so the early error returns free them
 * too.
 */
#include "device/keys.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "base/base64.h"

namespace velmo::device {
namespace {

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
  // len goes in as the room in k and comes back as the bytes written, so both the call and the
  // length are checked.
  if (EVP_PKEY_get_raw_private_key(pkey.get(), k.data(), &len) != 1 || len != k.size())
    return Fail(Errc::Unavailable, "generate key: cannot read the private key");
  // Clamps the key: a first byte of 255 becomes 248, a last byte of 0 becomes 64. X25519 clamps
  // the scalar itself when it multiplies, so the public key stays the same.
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

std::string EncodeKey(const Key& k) { return Base64Encode(k); }

Result<Key> DecodeKey(std::string_view text) {
  auto bytes = Base64Decode(text);
  // The length must be checked before the copy below, which would otherwise run past the 32 bytes
  // of k.
  if (!bytes || bytes->size() != 32) return Fail(Errc::Invalid, "key is not standard base64 of 32 bytes");
  Key k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

}  // namespace velmo::device
