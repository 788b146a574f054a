// The constructions built from the primitives (the nonces, XChaCha20, HMAC,
// the Noise HKDF) and the fast generator. The primitives themselves come from
// the platform's library: openssl.cpp or gcrypt.cpp.
#include "wg/crypto/crypto.h"

#include <cstring>

namespace velmo::wg {
namespace {

// Writes the counter lowest byte first: 0x0102 gives four zero bytes, then 02 01 and six more
// zeros. The shifts make the layout independent of the host's byte order. A counter must not
// repeat under one key, or two messages share a keystream.
void Nonce(std::uint64_t counter, std::uint8_t n[12]) {
  std::memset(n, 0, 4);
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void Store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// n must lie in 1 to 31; at 0 one of the shifts would be by 32, which is undefined. The callers
// use 16, 12, 8 and 7.
std::uint32_t Rotl(std::uint32_t v, int n) { return v << n | v >> (32 - n); }

// Each step reads what the step before it wrote, so the order is fixed; the additions wrap modulo
// 2^32 by design.
void QuarterRound(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b; d ^= a; d = Rotl(d, 16);
  c += d; b ^= c; b = Rotl(b, 12);
  a += b; d ^= a; d = Rotl(d, 8);
  c += d; b ^= c; b = Rotl(b, 7);
}

}  // namespace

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

// The state is four constants, eight key words and four input words. Ten passes of two rounds each
// make the 20 rounds. Unlike a ChaCha20 block, the starting state is not added back at the end.
void HChaCha20(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> in,
               std::span<std::uint8_t, 32> out) {
  std::uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32(in.data() + 4 * i);
  for (int r = 0; r < 10; ++r) {
    // Columns first, then the diagonals from the fifth call on.
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  // Only the first and last rows are given out, words 0 to 3 and 12 to 15.
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, x[i]);
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, x[12 + i]);
  Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(x), sizeof x));
}

namespace {
// The first 16 nonce bytes go into the subkey; the last 8 follow four zero bytes in the 12-byte
// nonce. The caller wipes sub.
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
  // The result is held so that the subkey is wiped on failure as well as on success.
  bool ok = AeadOpen12(sub, std::span<const std::uint8_t, 12>(n12, 12), in, ad, out);
  Wipe(sub);
  return ok;
}

Bytes32 HmacBlake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  constexpr std::size_t kBlock = 64;
  // The zeros are the padding of a short key: a 32-byte key leaves the upper half zero. A 65-byte
  // key is hashed to 32 bytes first, while one of 64 is used as it is.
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
  // The outer pad is derived from k again, so k has to stay intact until here.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  Bytes32 out = Blake2s(pad, inner);
  Wipe(k);
  Wipe(pad);
  Wipe(inner);
  return out;
}

// T0 is the extracted key, and each further output is an HMAC under it. Asking for o3 computes T2
// even when o2 is null, since T3 is chained on it.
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
  // The outputs are stored after the last read of ck and ikm, so one may overwrite the chaining
  // key it came from.
  if (o1) *o1 = t1;
  if (o2) *o2 = t2;
  if (o3) *o3 = t3;
  Wipe(t0);
  Wipe(t1);
  Wipe(t2);
  Wipe(t3);
  Wipe(buf);
}

namespace {
struct Xoshiro {
  std::uint64_t s[4];
  Xoshiro() {
    // An all-zero state would yield zeros forever, so it is drawn again.
    do RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s), sizeof s));
    while ((s[0] | s[1] | s[2] | s[3]) == 0);
  }
  static std::uint64_t Rotl64(std::uint64_t x, int k) { return x << k | x >> (64 - k); }
  std::uint64_t Next() {
    // The result and t are taken from the old s[1], before the steps below change it.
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
// Each thread seeds its own state on first use, so drawing needs no lock.
Xoshiro& Fast() {
  thread_local Xoshiro x;
  return x;
}
}  // namespace

std::uint64_t FastRandom() { return Fast().Next(); }

std::uint32_t FastRandomIn(std::uint32_t lo, std::uint32_t hi) {
  if (hi <= lo) return lo;
  // Widened before the addition, so that the full range 0 to 0xffffffff gives 2^32 and not 0. For
  // 5 to 7 the span is 3, and a draw of 2^63 gives 5 + 1 = 6.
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
  // The tail takes one more draw and uses part of it: 10 bytes cost two draws, the second giving 2
  // bytes.
  if (i < out.size()) {
    std::uint64_t v = x.Next();
    std::memcpy(out.data() + i, &v, out.size() - i);
  }
}

}  // namespace velmo::wg
