// The primitives on libgcrypt, for the Windows build (Debian's mingw-w64
// build of it, linked statically).
#include <gcrypt.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wg/crypto/crypto.h"

namespace velmo::wg {
namespace {

[[noreturn]] void Die(const char* what, gcry_error_t err = 0) {
  // A failing primitive leaves nothing safe to do.
  if (err)
    std::fprintf(stderr, "wg crypto: %s failed: %s\n", what, gcry_strerror(err));
  else
    std::fprintf(stderr, "wg crypto: %s failed\n", what);
  std::abort();
}

// The library is set up once, before the first handle is opened. No secure
// memory pool: keys live in our own memory, wiped by their owners.
void InitGcrypt() {
  static const bool done = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) Die("libgcrypt version check");
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)done;
}

// One handle of each kind per thread, so the data path allocates nothing.
struct ThreadCtx {
  gcry_cipher_hd_t aead = nullptr;
  gcry_md_hd_t hash = nullptr;
  gcry_md_hd_t mac16 = nullptr;
  gcry_md_hd_t mac32 = nullptr;
  ThreadCtx() {
    InitGcrypt();
    if (gcry_error_t e = gcry_cipher_open(&aead, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0)) Die("cipher", e);
    if (gcry_error_t e = gcry_md_open(&hash, GCRY_MD_BLAKE2S_256, 0)) Die("BLAKE2s", e);
    if (gcry_error_t e = gcry_md_open(&mac16, GCRY_MD_BLAKE2S_128, 0)) Die("BLAKE2s-128", e);
    if (gcry_error_t e = gcry_md_open(&mac32, GCRY_MD_BLAKE2S_256, 0)) Die("BLAKE2s MAC", e);
  }
  ~ThreadCtx() {
    gcry_cipher_close(aead);
    gcry_md_close(hash);
    gcry_md_close(mac16);
    gcry_md_close(mac32);
  }
};

// Kept under a thread key rather than in a thread_local object: the mingw-w64
// runtime may free a thread's emulated TLS block before it runs that
// thread's thread_local destructors, which then close garbage handles.
ThreadCtx& Tls() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (pthread_key_create(&k, [](void* p) { delete static_cast<ThreadCtx*>(p); }) != 0) Die("thread key");
    return k;
  }();
  auto* c = static_cast<ThreadCtx*>(pthread_getspecific(key));
  if (!c) {
    c = new ThreadCtx;
    if (pthread_setspecific(key, c) != 0) Die("thread key");
  }
  return *c;
}

void AeadInit(gcry_cipher_hd_t c, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
              std::span<const std::uint8_t> ad) {
  if (gcry_error_t e = gcry_cipher_reset(c)) Die("cipher reset", e);
  if (gcry_error_t e = gcry_cipher_setkey(c, key.data(), key.size())) Die("cipher key", e);
  if (gcry_error_t e = gcry_cipher_setiv(c, nonce.data(), nonce.size())) Die("cipher nonce", e);
  if (gcry_error_t e = gcry_cipher_authenticate(c, ad.data(), ad.size())) Die("cipher ad", e);
}

}  // namespace

void RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  InitGcrypt();
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

void X25519Public(std::span<const std::uint8_t, 32> priv, std::span<std::uint8_t, 32> pub) {
  InitGcrypt();
  // No point: the base point.
  if (gcry_error_t e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pub.data(), priv.data(), nullptr))
    Die("X25519 public key", e);
}

bool X25519(std::span<const std::uint8_t, 32> priv, std::span<const std::uint8_t, 32> pub,
            std::span<std::uint8_t, 32> shared) {
  InitGcrypt();
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared.data(), priv.data(), pub.data()) != 0) {
    std::memset(shared.data(), 0, 32);
    return false;
  }
  std::uint8_t acc = 0;
  for (std::uint8_t b : shared) acc |= b;
  return acc != 0;
}

void AeadSeal12(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  gcry_cipher_hd_t c = Tls().aead;
  AeadInit(c, key, nonce, ad);
  gcry_cipher_final(c);
  // In place when out is in; otherwise from in to out.
  gcry_error_t e = out == in.data() ? gcry_cipher_encrypt(c, out, in.size(), nullptr, 0)
                                    : gcry_cipher_encrypt(c, out, in.size(), in.data(), in.size());
  if (e) Die("seal", e);
  if (gcry_error_t t = gcry_cipher_gettag(c, out + in.size(), kTagSize)) Die("seal tag", t);
}

bool AeadOpen12(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  if (in.size() < kTagSize) return false;
  std::size_t len = in.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + len, kTagSize);
  gcry_cipher_hd_t c = Tls().aead;
  AeadInit(c, key, nonce, ad);
  gcry_cipher_final(c);
  gcry_error_t e = out == in.data() ? gcry_cipher_decrypt(c, out, len, nullptr, 0)
                                    : gcry_cipher_decrypt(c, out, len, in.data(), len);
  if (e) Die("open", e);
  return gcry_cipher_checktag(c, tag, kTagSize) == 0;
}

Bytes32 Blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> c) {
  gcry_md_hd_t m = Tls().hash;
  gcry_md_reset(m);
  gcry_md_write(m, a.data(), a.size());
  gcry_md_write(m, b.data(), b.size());
  gcry_md_write(m, c.data(), c.size());
  const unsigned char* d = gcry_md_read(m, GCRY_MD_BLAKE2S_256);
  if (!d) Die("BLAKE2s");
  Bytes32 out;
  std::memcpy(out.data(), d, out.size());
  return out;
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> KeyedBlake2s(gcry_md_hd_t m, int algo, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> msg) {
  // Keys of BLAKE2s are 1 to 32 bytes; callers pass 16 or 32.
  if (key.empty() || key.size() > 32) Die("BLAKE2s key length");
  // A fresh hash, then the key, which starts it with the key block.
  gcry_md_reset(m);
  if (gcry_error_t e = gcry_md_setkey(m, key.data(), key.size())) Die("BLAKE2s MAC key", e);
  gcry_md_write(m, msg.data(), msg.size());
  const unsigned char* d = gcry_md_read(m, algo);
  if (!d) Die("BLAKE2s MAC");
  std::array<std::uint8_t, N> out;
  std::memcpy(out.data(), d, N);
  return out;
}
}  // namespace

Bytes16 Blake2sMac16(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  return KeyedBlake2s<16>(Tls().mac16, GCRY_MD_BLAKE2S_128, key, msg);
}
Bytes32 Blake2sMac32(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  return KeyedBlake2s<32>(Tls().mac32, GCRY_MD_BLAKE2S_256, key, msg);
}

bool Equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever differs first.
  volatile std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = acc | (a[i] ^ b[i]);
  return acc == 0;
}

void Wipe(std::span<std::uint8_t> s) {
  volatile std::uint8_t* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

}  // namespace velmo::wg
