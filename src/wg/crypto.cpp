/*
 * Wraps OpenSSL primitives for the tunnel's handshake and data path: X25519, ChaCha20-Poly1305
 * with 12-byte and 24-byte nonces, BLAKE2s plain, keyed and as HMAC, and a key derivation chain on
 * top of the HMAC. Algorithm handles are fetched once per process, and each thread keeps its own
 * contexts, which every operation reinitialises with its own key or digest before feeding data. A
 * failing library call mostly ends the process, while a bad peer key or a tag that does not match
 * comes back as false. A separate per-thread generator, seeded from the secure one, supplies fast
 * random numbers that are not fit for keys.
 */
#include "wg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmo::wg {
namespace {

[[noreturn]] void Die(const char* what) {
  // A failing primitive leaves nothing safe to do.
  std::fprintf(stderr, "wg crypto: %s failed\n", what);
  std::abort();
}

// Explicit fetches, done once, spare each later init the provider lookup that an implicit fetch
// would repeat.
struct Algorithms {
  EVP_CIPHER* chacha = nullptr;
  EVP_MD* blake2s = nullptr;
  EVP_MAC* blake2s_mac = nullptr;
  Algorithms() {
    chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    blake2s = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (!chacha || !blake2s || !blake2s_mac) Die("fetching algorithms");
  }
};

// A function-local static: the first caller runs the fetches, and threads arriving meanwhile wait
// for them to finish.
const Algorithms& Algs() {
  static const Algorithms a;
  return a;
}

// One context of each kind per thread, so the data path allocates nothing.
struct ThreadCtx {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  EVP_MD_CTX* md = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  ThreadCtx() {
    const Algorithms& a = Algs();
    seal = EVP_CIPHER_CTX_new();
    open = EVP_CIPHER_CTX_new();
    md = EVP_MD_CTX_new();
    mac = EVP_MAC_CTX_new(a.blake2s_mac);
    if (!seal || !open || !md || !mac) Die("allocating contexts");
    // Binds the cipher with no key yet. Later inits pass a null cipher and set just key and nonce,
    // so they rely on this step.
    if (EVP_EncryptInit_ex2(seal, a.chacha, nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(open, a.chacha, nullptr, nullptr, nullptr) != 1)
      Die("cipher init");
  }
  ~ThreadCtx() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    EVP_MD_CTX_free(md);
    EVP_MAC_CTX_free(mac);
  }
};

// The reference belongs to the calling thread and must not be handed to another one. Two
// interleaved operations on the same context would corrupt each other, so each runs from init to
// final within one call.
ThreadCtx& Tls() {
  thread_local ThreadCtx c;
  return c;
}

// Four zero bytes, then the counter in little-endian order: counter 0x0102 gives n[4] = 0x02, n[5]
// = 0x01 and zeros elsewhere.
void Nonce(std::uint64_t counter, std::uint8_t n[12]) {
  std::memset(n, 0, 4);
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// Built byte by byte, so the result is the same on any host byte order and p needs no alignment.
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void Store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// n must be 1 to 31; with 0 the right shift would be by 32, which is undefined.
std::uint32_t Rotl(std::uint32_t v, int n) { return v << n | v >> (32 - n); }

void QuarterRound(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b; d ^= a; d = Rotl(d, 16);
  c += d; b ^= c; b = Rotl(b, 12);
  a += b; d ^= a; d = Rotl(d, 8);
  c += d; b ^= c; b = Rotl(b, 7);
}

}  // namespace

void RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) Die("RAND_bytes");
}

void X25519Public(std::span<const std::uint8_t, 32> priv, std::span<std::uint8_t, 32> pub) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  if (!k) Die("X25519 key");
  std::size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(k, pub.data(), &n) != 1 || n != 32) Die("X25519 public key");
  EVP_PKEY_free(k);
}

// Returns false for a key the library rejects or an all-zero result, which a low-order peer point
// produces. In either case shared holds zeros, so the caller must check the result before deriving
// keys from it.
bool X25519(std::span<const std::uint8_t, 32> priv, std::span<const std::uint8_t, 32> pub,
            std::span<std::uint8_t, 32> shared) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), 32);
  EVP_PKEY_CTX* ctx = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  // Short-circuiting keeps a null key or context out of the derive calls; the free functions below
  // accept null.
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
  // ORs all 32 bytes without stopping early, so the time taken does not depend on the secret.
  std::uint8_t acc = 0;
  for (std::uint8_t b : shared) acc |= b;
  return acc != 0;
}

// out needs room for in.size() + kTagSize bytes: ciphertext first, then the tag. An empty in
// yields just a tag over ad. A nonce must not repeat under the same key, or the cipher's
// protection is lost.
void AeadSeal12(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  EVP_CIPHER_CTX* c = Tls().seal;
  int n = 0;
  if (EVP_EncryptInit_ex2(c, nullptr, key.data(), nonce.data(), nullptr) != 1) Die("seal init");
  // A null output pointer marks the bytes as associated data, which must go in before any
  // plaintext.
  if (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) Die("seal ad");
  if (!in.empty() && EVP_EncryptUpdate(c, out, &n, in.data(), static_cast<int>(in.size())) != 1) Die("seal");
  if (EVP_EncryptFinal_ex(c, out + in.size(), &n) != 1) Die("seal final");
  // The tag exists only after the final call, so this order is fixed.
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + in.size()) != 1) Die("seal tag");
}

// in is ciphertext followed by the tag, and an input of exactly kTagSize authenticates ad alone.
// Decrypted bytes reach out before the tag is checked, so on false the caller must discard what
// out holds.
bool AeadOpen12(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  if (in.size() < kTagSize) return false;
  std::size_t len = in.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, in.data() + len, kTagSize);
  EVP_CIPHER_CTX* c = Tls().open;
  int n = 0;
  if (EVP_DecryptInit_ex2(c, nullptr, key.data(), nonce.data(), nullptr) != 1) Die("open init");
  if (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) Die("open ad");
  if (len > 0 && EVP_DecryptUpdate(c, out, &n, in.data(), static_cast<int>(len)) != 1) Die("open");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) Die("open tag");
  // The final call compares the tag; a mismatch is an expected outcome here, not a reason to
  // abort.
  return EVP_DecryptFinal_ex(c, out + len, &n) == 1;
}

void AeadSeal(std::span<const std::uint8_t, 32> key, std::uint64_t counter, std::span<const std::uint8_t> in,
              std::span<const std::uint8_t> ad, std::uint8_t* out) {
  std::uint8_t n[12];
  Nonce(counter, n);
  AeadSeal12(key, std::span<const std::uint8_t, 12>(n, 12), in, ad, out);
}

bool AeadOpen(std::span<const std::uint8_t, 32> key, std::uint64_t counter, std::span<const std::uint8_t> in,
              std::span<const std::uint8_t> ad, std::uint8_t* out) {
  std::uint8_t n[12];
  Nonce(counter, n);
  return AeadOpen12(key, std::span<const std::uint8_t, 12>(n, 12), in, ad, out);
}

// Derives a 32-byte subkey from the key and 16 nonce bytes. Ten passes of four column and four
// diagonal quarter rounds make 20 rounds. Unlike the ChaCha20 block function, the starting state
// is not added back at the end; words 0-3 and 12-15 are output as they stand.
void HChaCha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> in,
               std::span<std::uint8_t, 32> out) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(in.data() + 4 * i);
  for (int r = 0; r < 10; ++r) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, x[12 + i]);
  OPENSSL_cleanse(x, sizeof x);
}

namespace {
// Splits the 24-byte nonce: bytes 0-15 go into the subkey, and bytes 16-23 become the last eight
// of the 12-byte nonce, after four zeros.
void XSetup(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce, Bytes32& sub,
            std::uint8_t n12[12]) {
  HChaCha20(key, nonce.first<16>(), sub);
  std::memset(n12, 0, 4);
  std::memcpy(n12 + 4, nonce.data() + 16, 8);
}
}  // namespace

void XAeadSeal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
               std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  Bytes32 sub;
  std::uint8_t n12[12];
  XSetup(key, nonce, sub, n12);
  AeadSeal12(sub, std::span<const std::uint8_t, 12>(n12, 12), in, ad, out);
  Wipe(sub);
}

bool XAeadOpen(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
               std::span<const std::uint8_t> in, std::span<const std::uint8_t> ad, std::uint8_t* out) {
  Bytes32 sub;
  std::uint8_t n12[12];
  XSetup(key, nonce, sub, n12);
  bool ok = AeadOpen12(sub, std::span<const std::uint8_t, 12>(n12, 12), in, ad, out);
  Wipe(sub);
  return ok;
}

// Hashes the three parts as one run of bytes, without separators or lengths: "ab" + "c" gives the
// same digest as "a" + "bc". Callers that need the boundaries to count must use parts of fixed
// length.
Bytes32 Blake2s(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::span<const std::uint8_t> c) {
  EVP_MD_CTX* m = Tls().md;
  Bytes32 out;
  unsigned n = 0;
  if (EVP_DigestInit_ex2(m, Algs().blake2s, nullptr) != 1 || EVP_DigestUpdate(m, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(m, b.data(), b.size()) != 1 || EVP_DigestUpdate(m, c.data(), c.size()) != 1 ||
      EVP_DigestFinal_ex(m, out.data(), &n) != 1 || n != 32)
    Die("BLAKE2s");
  return out;
}

namespace {
template <std::size_t N>
std::array<std::uint8_t, N> KeyedBlake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  // Keys of BLAKE2s are 1 to 32 bytes; callers pass 16 or 32.
  if (key.empty() || key.size() > 32) Die("BLAKE2s key length");
  EVP_MAC_CTX* m = Tls().mac;
  std::size_t size = N;
  // The output size is part of BLAKE2's parameters, so a 16-byte MAC is not the first half of the
  // 32-byte one. It is set on every init because one context serves both sizes.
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

// Standard HMAC: a key above 64 bytes is hashed to 32 first, and a shorter one is padded with
// zeros to the block size.
Bytes32 HmacBlake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  constexpr std::size_t kBlock = 64;
  std::uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    Bytes32 h = Blake2s(key);
    std::memcpy(k, h.data(), h.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  Bytes32 inner = Blake2s(pad, msg);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  Bytes32 out = Blake2s(pad, inner);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  Wipe(inner);
  return out;
}

// HKDF-style chain: t0 = HMAC(ck, ikm), t1 = HMAC(t0, 1), t2 = HMAC(t0, t1 | 2), t3 = HMAC(t0, t2
// | 3). Null outputs are skipped, and asking for o3 alone still computes t2, since t3 depends on
// it.
void Kdf(std::span<const std::uint8_t, 32> ck, std::span<const std::uint8_t> ikm, Bytes32* o1, Bytes32* o2,
         Bytes32* o3) {
  Bytes32 t0 = HmacBlake2s(ck, ikm);
  std::uint8_t buf[33];
  buf[0] = 1;
  Bytes32 t1 = HmacBlake2s(t0, std::span<const std::uint8_t>(buf, 1));
  Bytes32 t2{}, t3{};
  if (o2 || o3) {
    std::memcpy(buf, t1.data(), 32);
    buf[32] = 2;
    t2 = HmacBlake2s(t0, buf);
  }
  if (o3) {
    std::memcpy(buf, t2.data(), 32);
    buf[32] = 3;
    t3 = HmacBlake2s(t0, buf);
  }
  // Outputs are written after the inputs were last read, so o1 may be the storage behind ck.
  if (o1) *o1 = t1;
  if (o2) *o2 = t2;
  if (o3) *o3 = t3;
  Wipe(t0);
  Wipe(t1);
  Wipe(t2);
  Wipe(t3);
  OPENSSL_cleanse(buf, sizeof buf);
}

namespace {
struct Xoshiro {
  std::uint64_t s[4];
  Xoshiro() {
    // An all-zero state maps to itself and would yield zeros forever, so such a seed is drawn
    // again.
    do RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s), sizeof s));
    while ((s[0] | s[1] | s[2] | s[3]) == 0);
  }
  static std::uint64_t Rotl64(std::uint64_t x, int k) { return x << k | x >> (64 - k); }
  std::uint64_t Next() {
    std::uint64_t r = Rotl64(s[1] * 5, 7) * 9, t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = Rotl64(s[3], 45);
    return r;
  }
};
Xoshiro& Fast() {
  thread_local Xoshiro x;
  return x;
}
}  // namespace

std::uint64_t FastRandom() { return Fast().Next(); }

// Both ends are included. For lo = 10 and hi = 13 the span is 4, and the top two bits of the draw
// choose the offset 0 to 3. The 64-bit span also holds the full 32-bit range, whose size is 2^32.
std::uint32_t FastRandomIn(std::uint32_t lo, std::uint32_t hi) {
  if (hi <= lo) return lo;
  std::uint64_t span = std::uint64_t(hi) - lo + 1;
  // Multiply-shift: the bias over a 32-bit span is below 2^-32.
  unsigned __int128 m = static_cast<unsigned __int128>(FastRandom()) * span;
  return lo + static_cast<std::uint32_t>(m >> 64);
}

void FastRandomBytes(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  Xoshiro& x = Fast();
  for (; i + 8 <= out.size(); i += 8) {
    std::uint64_t v = x.Next();
    std::memcpy(out.data() + i, &v, 8);
  }
  // The tail takes part of one more draw: 10 bytes use one whole value and two bytes of the next.
  if (i < out.size()) {
    std::uint64_t v = x.Next();
    std::memcpy(out.data() + i, &v, out.size() - i);
  }
}

// The length check may return early, but the contents are compared in time that does not reveal
// where they differ. Two empty spans are equal.
bool Equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// OPENSSL_cleanse is used because a plain memset on memory that is not read again may be optimised
// away.
void Wipe(std::span<std::uint8_t> s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace velmo::wg
