// ChaCha20-Poly1305 for the Linux build, from two libraries by length.
// A game sends a short packet every few milliseconds, and each finds the
// cipher's code and state cold: libsodium's one call, with no context to
// set up and no parameters to parse, costs two fifths of libcrypto's EVP path
// then. From about 512 bytes on, libcrypto's vector code is the faster
// (bulk flows, 1,400-byte packets, go about 40 % faster through it).
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wg/crypto/crypto.h"

namespace velmo::wg {
namespace {

// Messages up to this long go through libsodium.
constexpr std::size_t kShort = 512;

[[noreturn]] void AeadDie(const char* what) {
  // A failing primitive leaves nothing safe to do.
  std::fprintf(stderr, "wg crypto: %s failed\n", what);
  std::abort();
}

// sodium_init picks the implementations for this processor; it is safe to
// call from several threads and returns 1 once done before.
void SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) AeadDie("sodium_init");
}

EVP_CIPHER* Chacha() {
  static EVP_CIPHER* const c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!c) AeadDie("fetching ChaCha20-Poly1305");
  return c;
}

// One context of each direction per thread, so the data path allocates
// nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  CipherCtx() {
    seal = EVP_CIPHER_CTX_new();
    open = EVP_CIPHER_CTX_new();
    if (!seal || !open) AeadDie("allocating cipher contexts");
    if (EVP_EncryptInit_ex2(seal, Chacha(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(open, Chacha(), nullptr, nullptr, nullptr) != 1)
      AeadDie("cipher init");
  }
  ~CipherCtx() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

CipherCtx& Ciphers() {
  thread_local CipherCtx c;
  return c;
}

}  // namespace

void AeadSeal12(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  if (in.size() <= kShort) {
    SodiumReady();
    // Each block of in is read before that block of out is written, so out
    // may be in.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + in.size(), nullptr, in.data(), in.size(), ad.data(),
                                                        ad.size(), nullptr, nonce.data(), key.data());
    return;
  }
  EVP_CIPHER_CTX* c = Ciphers().seal;
  int n = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, key.data(), nonce.data(), nullptr) != 1) AeadDie("seal init");
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) AeadDie("seal ad");
  if (EVP_EncryptUpdate(c, out, &n, in.data(), static_cast<int>(in.size())) != 1) AeadDie("seal");
  if (EVP_EncryptFinal_ex(c, out + in.size(), &n) != 1) AeadDie("seal final");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) != 1) AeadDie("seal tag");
}

bool AeadOpen12(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  if (in.size() < kTagSize) return false;
  const std::size_t len = in.size() - kTagSize;
  if (len <= kShort) {
    SodiumReady();
    // The tag is checked before anything is written, so out (which may be
    // in) is left as it was when it does not match.
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in.data(), len, in.data() + len, ad.data(),
                                                               ad.size(), nonce.data(), key.data()) == 0;
  }
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + len, kTagSize);
  EVP_CIPHER_CTX* c = Ciphers().open;
  int n = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, key.data(), nonce.data(), nullptr) != 1) AeadDie("open init");
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) AeadDie("open ad");
  if (EVP_DecryptUpdate(c, out, &n, in.data(), static_cast<int>(len)) != 1) AeadDie("open");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) AeadDie("open tag");
  return EVP_DecryptFinal_ex(c, out + len, &n) == 1;
}

}  // namespace velmo::wg
