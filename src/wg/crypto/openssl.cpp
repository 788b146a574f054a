// The primitives that OpenSSL's libcrypto provides, for the Linux build (the
// AEAD, on libcrypto and libsodium, is in aead_linux.cpp).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wg/crypto/crypto.h"

namespace velmo::wg {
namespace {

[[noreturn]] void Die(const char* what) {
  // A failing primitive leaves nothing safe to do.
  std::fprintf(stderr, "wg crypto: %s failed\n", what);
  std::abort();
}

// Both handles are fetched once and then shared by all threads, which saves a provider lookup per
// hash. There is no destructor, so they stay valid until the process ends.
struct Algorithms {
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  Algorithms() {
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!blake2s || !blake2s_mac) Die("fetching algorithms");
  }
};

const Algorithms& Algs() {
  static const Algorithms a;
  return a;
}

// One context of each kind per thread, so the data path allocates nothing.
struct ThreadCtx {
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  ThreadCtx() {
    // Algs() comes first because the MAC context is bound to its algorithm when created. The
    // digest context gets its algorithm later, at each EVP_DigestInit_ex2.
    const Algorithms& a = Algs();
    md = EVP_MD_CTX_new();
    mac = EVP_MAC_CTX_new(a.blake2s_mac);
    if (!md || !mac) Die("allocating contexts");
  }
  ~ThreadCtx() {
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
  }
};

ThreadCtx& Tls() {
  // Built on a thread's first hash or MAC and freed when that thread exits.
  thread_local ThreadCtx c;
  return c;
}

}  // namespace

void RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) Die("RAND_bytes");
}

void X25519Public(std::span<const std::uint8_t, 32> priv, std::span<std::uint8_t, 32> pub) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  if (!k) Die("X25519 key");
  // On input n is the room in pub, on output the bytes written, hence the check after the call.
  std::size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &n) != 1 || n != 32) Die("X25519 public key");
  EVP_PKEY_free(k);
}

// Unlike the other primitives here, a failure returns false instead of aborting, so the caller
// must check the result before using shared.
bool X25519(std::span<const std::uint8_t, 32> priv, std::span<const std::uint8_t, 32> pub,
            std::span<std::uint8_t, 32> shared) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  // Any of the three pointers may be null from here on; the && chain stops before using one, and
  // the OpenSSL free functions accept null.
  EVP_PKEY_CTX* ctx = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  bool ok = k && p && ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, p) == 1;
  std::size_t n = 32;
  // OpenSSL refuses an all-zero result itself; the check below covers it too.
  ok = ok && EVP_PKEY_derive(ctx, shared.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  if (!ok) {
    std::memset(shared.data(), 0, 32);
    return false;
  }
  // ORing the bytes gives 0 only when all 32 are zero, and the loop has no early exit that would
  // depend on the secret.
  std::uint8_t acc = 0;
  for (std::uint8_t b : shared) acc |= b;
  return acc != 0;
}

// Hashes a, b and c as one stream with no separators: "ab" + "c" gives the same digest as "a" +
// "bc". An empty span adds nothing.
Bytes32 Blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> c) {
  EVP_MD_CTX* m = Tls().md;
  Bytes32 out;
  unsigned n = 0;
  // The init discards whatever the previous call on this thread left in the shared context.
  if (EVP_DigestInit_ex2(m, Algs().blake2s, nullptr) != 1 || EVP_DigestUpdate(m, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(m, b.data(), b.size()) != 1 || EVP_DigestUpdate(m, c.data(), c.size()) != 1 ||
      EVP_DigestFinal_ex(m, out.data(), &n) != 1 || n != 32)
    Die("BLAKE2s");
  return out;
}

namespace {
// N is passed to BLAKE2s as its output length, which enters the hash itself, so a 16-byte MAC is
// not the first half of the 32-byte one.
template <std::size_t N>
std::array<std::uint8_t, N> KeyedBlake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  // Keys of BLAKE2s are 1 to 32 bytes; callers pass 16 or 32.
  if (key.empty() || key.size() > 32) Die("BLAKE2s key length");
  EVP_MAC_CTX* m = Tls().mac;
  std::size_t size = N;
  // Set on every call, since the 16 and 32 byte variants share this thread's context. The array
  // points at size, which must outlive EVP_MAC_init.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, N> out;
  std::size_t n = 0;
  if (EVP_MAC_init(m, key.data(), key.size(), params) != 1 || EVP_MAC_update(m, msg.data(), msg.size()) != 1 ||
      EVP_MAC_final(m, out.data(), &n, N) != 1 || n != N)
    Die("BLAKE2s MAC");
  return out;
}
}  // namespace

Bytes16 Blake2sMac16(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  return KeyedBlake2s<16>(key, msg);
}
Bytes32 Blake2sMac32(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  return KeyedBlake2s<32>(key, msg);
}

bool Equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Differing lengths return early; for equal lengths the time taken does not reveal where the
  // bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::span<std::uint8_t> s) {
  // A plain memset before the buffer dies could be optimized away; OPENSSL_cleanse is not.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace velmo::wg
