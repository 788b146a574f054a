/*
 * Checks an Ed25519 signature by handing libgcrypt three S-expressions, for the key, the signature
 * and the data, once the library is initialised; a failed step gives false.
 */
#include <gcrypt.h>

#include "device/ed25519.h"

namespace velmo::device {
namespace {

// Set up as the tunnel's crypto sets it up, when that has not run yet.
bool Init() {
  // A function-local static, so concurrent first calls run the setup once and a failed result is
  // kept for the process.
  static const bool ok = [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ok;
}

// Frees the expression on each early return; one never built stays null, which gcry_sexp_release
// ignores.
struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

}  // namespace

bool Ed25519Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> signature,
                   std::string_view message) {
  if (public_key.size() != 32 || signature.size() != 64 || !Init()) return false;
  Sexp key, sig, data;
  if (gcry_sexp_build(&key.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                      public_key.data()) != 0)
    return false;
  // The signature is R in bytes 0 to 31, then S in bytes 32 to 63.
  if (gcry_sexp_build(&sig.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0)
    return false;
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

}  // namespace velmo::device
