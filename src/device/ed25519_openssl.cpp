/*
 * Checks an Ed25519 signature with libcrypto's one-shot EVP verification, refusing wrong lengths
 * before the library sees them.
 */
#include <openssl/evp.h>

#include "device/ed25519.h"

namespace velmo::device {

bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                   std::string_view message) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (!pk) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest type is null because Ed25519 does its own hashing; only 1 means success, as
  // failures can be 0 or negative.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(md, signature.data(), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pk);
  return ok;
}

}  // namespace velmo::device
