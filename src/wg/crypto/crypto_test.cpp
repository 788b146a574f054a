/*
 * Checks the crypto functions against fixed known answers, against the platform library's own HMAC
 * and against a small BLAKE2s written out here. The helpers turn hex text into bytes and back, so
 * that the expected values can stand as strings. Sealing tests also open what they sealed and then
 * damage it, to see that it is refused. The reference hash fills in the output lengths that the
 * header does not offer, so that one digest over many hashes can be compared. The tests share no
 * state and can run in any order.
 */
#include "wg/crypto/crypto.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <gcrypt.h>
#else
#include <openssl/core_names.h>
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

namespace velmo::wg {
namespace {

// Reads two digits at a time; an odd last digit is dropped without notice, and std::stoi throws on
// a pair that does not start with a hex digit.
std::vector<std::uint8_t> Hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// A wrong length fails the test but does not stop it, so the copy is bounded by the shorter of the
// two sizes and the rest stays zero.
template <std::size_t N>
std::array<std::uint8_t, N> HexN(std::string_view h) {
  auto v = Hex(h);
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}
// The digits come out in lower case, high half first, so expected strings must be in lower case
// too.
std::string ToHex(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) s += {k[c >> 4], k[c & 15]};
  return s;
}
// A view and not a copy: the text has to outlive the span. For a literal the closing zero byte is
// not counted.
std::span<const std::uint8_t> Str(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crypto, X25519Rfc7748) {
  // Section 5.2, first vector, and the Diffie-Hellman example of section 6.1.
  Bytes32 out;
  // This private key starts with 0xa5, whose low three bits are not clear, so the answer comes out
  // right only if the scalar is clamped as X25519 demands.
  ASSERT_TRUE(X25519(HexN<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                     HexN<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"), out));
  EXPECT_EQ(ToHex(out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  auto alice = HexN<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = HexN<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes32 apub, bpub, s1, s2;
  X25519Public(alice, apub);
  X25519Public(bob, bpub);
  EXPECT_EQ(ToHex(apub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bpub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // ASSERT and not EXPECT, since the comparisons below need both secrets filled in.
  ASSERT_TRUE(X25519(alice, bpub, s1));
  ASSERT_TRUE(X25519(bob, apub, s2));
  EXPECT_EQ(ToHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);

  // A low-order point gives the all-zero secret, which is refused.
  Bytes32 zero_point{};
  EXPECT_FALSE(X25519(alice, zero_point, out));
  // The u-coordinate 1 belongs to a point of order 4. A clamped scalar is a multiple of 8, so the
  // product is the neutral element, which is encoded as zero.
  Bytes32 one{};
  one[0] = 1;
  EXPECT_FALSE(X25519(alice, one, out));
}

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";

TEST(Crypto, ChaCha20Poly1305Rfc8439) {
  // Section 2.8.2.
  auto key = HexN<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = HexN<12>("070000004041424344454647");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> buf(kSunscreen.begin(), kSunscreen.end());
  // The room for the tag is made before the span is taken; a later resize could move the buffer
  // and leave the span dangling.
  buf.resize(buf.size() + kTagSize);
  std::span<const std::uint8_t> pt(buf.data(), kSunscreen.size());
  AeadSeal12(key, nonce, pt, ad, buf.data());  // in place
  EXPECT_EQ(ToHex(buf),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
            "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
            "6586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  std::vector<std::uint8_t> opened(kSunscreen.size());
  ASSERT_TRUE(AeadOpen12(key, nonce, buf, ad, opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), kSunscreen);

  // Any flipped bit of ciphertext, tag or associated data fails; so does a
  // text shorter than a tag.
  for (std::size_t i : {std::size_t{0}, buf.size() - 1}) {
    auto bad = buf;
    bad[i] ^= 1;
    EXPECT_FALSE(AeadOpen12(key, nonce, bad, ad, opened.data())) << i;
  }
  auto bad_ad = ad;
  bad_ad[0] ^= 0x80;
  EXPECT_FALSE(AeadOpen12(key, nonce, buf, bad_ad, opened.data()));
  // 15 bytes is one less than a tag, the longest input that must be refused for its length alone.
  EXPECT_FALSE(AeadOpen12(key, nonce, std::span(buf).first(15), ad, opened.data()));
}

TEST(Crypto, ChaCha20Poly1305EitherSideOfTheShortMessagePath) {
  // Short messages and long ones take different code; known answers (from
  // an independent implementation) on both sides of the boundary, in place.
  auto key = HexN<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = HexN<12>("070000004041424344454647");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  // The digest covers the whole sealed buffer, which keeps the table short while still checking
  // each ciphertext byte.
  struct Case {
    std::size_t len;
    std::string_view tag, digest;  // BLAKE2s-256 of ciphertext and tag
  };
  for (const Case& c : {Case{512, "1269f1052109397f942abbca5a5b2281",
                             "ec8026f0b75c5b20dbb265c5d491b06be83bfbc107352ea7e815334e51940d4a"},
                        Case{513, "1918aed2042e20dae7a67d2888bc09b5",
                             "de4428eaa6fc7288d6e4b81d463df8bb37a7912615d0b75c6b4894c45942b518"},
                        Case{1420, "d06dae1cb4a459fd7e6d270119238bc0",
                             "e75fdf53facd82eae73a35fffabd44f93ed0004b0afe5fdb4b19cb6382819c7c"}}) {
    std::vector<std::uint8_t> msg(c.len);
    // The cast wraps the values: 3, 10, 17 and so on, repeating after 256 bytes. Neighbouring
    // 64-byte blocks therefore differ, so blocks taken in the wrong order would show.
    for (std::size_t i = 0; i < c.len; ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::vector<std::uint8_t> buf = msg;
    buf.resize(c.len + kTagSize);
    // The input span leaves out the last 16 bytes, where the tag is written.
    AeadSeal12(key, nonce, std::span(buf).first(c.len), ad, buf.data());
    EXPECT_EQ(ToHex(std::span(buf).last(kTagSize)), c.tag) << c.len;
    EXPECT_EQ(ToHex(Blake2s(buf)), c.digest) << c.len;
    // The sealed bytes are copied so that they can be opened in place while buf stays whole for
    // the damage test below. Opening yields c.len bytes, so the comparison leaves out the 16 at
    // the end.
    std::vector<std::uint8_t> opened = buf;
    ASSERT_TRUE(AeadOpen12(key, nonce, opened, ad, opened.data())) << c.len;
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), opened.begin())) << c.len;
    // Damages the middle of the ciphertext: byte 256 for the lengths 512 and 513, byte 710 for
    // 1420.
    buf[c.len / 2] ^= 4;
    EXPECT_FALSE(AeadOpen12(key, nonce, buf, ad, opened.data())) << c.len;
  }
}

TEST(Crypto, CounterNonceLayout) {
  // The counter form puts 32 zero bits, then the counter little-endian.
  auto key = HexN<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // All eight bytes differ, so a wrong byte order or a shifted position changes the nonce.
  // Little-endian, the counter reads 01 to 08, as in n12.
  std::uint64_t counter = 0x0807060504030201ull;
  auto n12 = HexN<12>("000000000102030405060708");
  std::vector<std::uint8_t> a(16), b(16);
  // With no text to seal, the output is the 16-byte tag alone, which still depends on the nonce.
  AeadSeal(key, counter, {}, {}, a.data());
  AeadSeal12(key, n12, {}, {}, b.data());
  EXPECT_EQ(a, b);
  // Opening a bare tag yields zero bytes, so this only provides a valid pointer.
  std::uint8_t none[1];
  EXPECT_TRUE(AeadOpen(key, counter, a, {}, none));
  // The counter is not part of the sealed bytes; the opener has to supply the same one.
  EXPECT_FALSE(AeadOpen(key, counter + 1, a, {}, none));
}

TEST(Crypto, XChaCha20Poly1305Draft) {
  // draft-irtf-cfrg-xchacha section 2.2.1 (HChaCha20) and appendix A.3.1.
  Bytes32 sub;
  // The subkey step is checked by itself first, so a failure here tells a broken HChaCha20 from a
  // broken AEAD further down.
  HChaCha20(HexN<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
            HexN<16>("000000090000004a0000000031415927"), sub);
  EXPECT_EQ(ToHex(sub), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  auto key = HexN<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = HexN<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto ad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::vector<std::uint8_t> ct(kSunscreen.size() + kTagSize);
  // Sealed from one buffer to another, unlike the in-place calls of the tests above.
  XAeadSeal(key, nonce, Str(kSunscreen), ad, ct.data());
  EXPECT_EQ(ToHex(ct),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
            "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768"
            "812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<std::uint8_t> pt(kSunscreen.size());
  ASSERT_TRUE(XAeadOpen(key, nonce, ct, ad, pt.data()));
  EXPECT_EQ(std::string(pt.begin(), pt.end()), kSunscreen);
  ct[3] ^= 4;
  EXPECT_FALSE(XAeadOpen(key, nonce, ct, ad, pt.data()));
}

TEST(Crypto, Blake2sVectors) {
  EXPECT_EQ(ToHex(Blake2s(Str("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(ToHex(Blake2s({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // Parts are hashed as one text.
  EXPECT_EQ(Blake2s(Str("a"), Str("b"), Str("c")), Blake2s(Str("abc")));
  // Keyed vectors of the BLAKE2 reference (key 00..1f; inputs empty, 00).
  auto key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // With an empty message the key block is itself the last block, a case of its own in BLAKE2s.
  EXPECT_EQ(ToHex(Blake2sMac32(key, {})), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  std::uint8_t zero = 0;
  EXPECT_EQ(ToHex(Blake2sMac32(key, std::span(&zero, 1))),
            "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1");
}

// A plain BLAKE2s written from RFC 7693 for any output length, used only to
// check the library's keyed 16-byte form through the RFC's self-test.
class RefBlake2s {
 public:
  // The first state word takes in the output length in its low byte and the key length in the
  // next: 16 and 16 give 0x01011010 to be mixed in. A different output length thus changes the
  // whole digest and not just its size. The key may have at most 32 bytes.
  RefBlake2s(std::size_t outlen, std::span<const std::uint8_t> key) : outlen_(outlen) {
    for (int i = 0; i < 8; ++i) h_[i] = kIV[i];
    h_[0] ^= 0x01010000u ^ static_cast<std::uint32_t>(key.size() << 8) ^ static_cast<std::uint32_t>(outlen);
    if (!key.empty()) {
      Update(key);
      // The rest of buf_ is still zero from its initializer. The block is marked full but not
      // compressed, because it is the last one if no message follows.
      fill_ = 64;  // the key block is padded to a full block
    }
  }
  // A full buffer is compressed only when another byte arrives, since the last block must be
  // flagged as such. After 64 bytes nothing has been compressed yet; the 65th triggers it.
  void Update(std::span<const std::uint8_t> in) {
    for (std::uint8_t b : in) {
      if (fill_ == 64) {
        // The count goes up first, because Compress mixes in the total including the current
        // block.
        t_ += 64;
        Compress(false);
        fill_ = 0;
      }
      buf_[fill_++] = b;
    }
  }
  std::vector<std::uint8_t> Final() {
    // Only real bytes are counted, before the padding: a 65-byte message without a key ends at 65,
    // with 63 zeros after its last byte. The zeros also overwrite what the previous block left.
    // Final changes the state, so it is good for one call.
    t_ += fill_;
    while (fill_ < 64) buf_[fill_++] = 0;
    Compress(true);
    std::vector<std::uint8_t> out(outlen_);
    // The words are written out lowest byte first: byte 5 is the second byte of h_[1]. outlen_
    // must not exceed 32, the size of h_.
    for (std::size_t i = 0; i < outlen_; ++i) out[i] = static_cast<std::uint8_t>(h_[i / 4] >> (8 * (i % 4)));
    return out;
  }

 private:
  static constexpr std::uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                           0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  // Row r gives the order in which round r uses the sixteen message words.
  static constexpr std::uint8_t kSigma[10][16] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
      {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
      {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
      {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
      {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};
  static std::uint32_t R(std::uint32_t x, int n) { return x >> n | x << (32 - n); }
  // Mixes buf_ into h_. The caller has already filled the block and updated t_.
  void Compress(bool last) {
    std::uint32_t v[16], m[16];
    for (int i = 0; i < 8; ++i) v[i] = h_[i], v[i + 8] = kIV[i];
    // The byte count enters as two halves, low word first, so equal blocks at different positions
    // are mixed differently.
    v[12] ^= static_cast<std::uint32_t>(t_);
    v[13] ^= static_cast<std::uint32_t>(t_ >> 32);
    // Inverting this word marks the final block.
    if (last) v[14] = ~v[14];
    for (int i = 0; i < 16; ++i)
      m[i] = std::uint32_t(buf_[4 * i]) | std::uint32_t(buf_[4 * i + 1]) << 8 | std::uint32_t(buf_[4 * i + 2]) << 16 |
             std::uint32_t(buf_[4 * i + 3]) << 24;
    // Works on four words of v in place and takes in two message words, x in the first half and y
    // in the second.
    auto g = [&](int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
      v[a] += v[b] + x; v[d] = R(v[d] ^ v[a], 16);
      v[c] += v[d];     v[b] = R(v[b] ^ v[c], 12);
      v[a] += v[b] + y; v[d] = R(v[d] ^ v[a], 8);
      v[c] += v[d];     v[b] = R(v[b] ^ v[c], 7);
    };
    for (const auto& s : kSigma) {
      // The first four calls mix the columns, the next four the diagonals; each round uses every
      // message word once.
      g(0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    // Both halves of v are folded into the old state, which carries the chain to the next block.
    for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
  }
  std::size_t outlen_;
  std::uint32_t h_[8];
  std::uint8_t buf_[64] = {};
  // From 0 to 64, where 64 means a full block waiting to be compressed.
  std::size_t fill_ = 0;
  // Bytes compressed so far, the key block included; what waits in buf_ is not yet counted.
  std::uint64_t t_ = 0;
};

// A Fibonacci-like sequence modulo 2^32 of which the top byte is kept. For seed 16, a starts as
// 0xEAD4BAD0, the first sum is 0xEAD4BAD1 and the first byte 0xEA.
std::vector<std::uint8_t> SelftestSeq(std::size_t len, std::uint32_t seed) {
  std::vector<std::uint8_t> out(len);
  std::uint32_t a = 0xDEAD4BAD * seed, b = 1;
  for (auto& o : out) {
    std::uint32_t t = a + b;
    a = b;
    b = t;
    o = static_cast<std::uint8_t>(t >> 24);
  }
  return out;
}

TEST(Crypto, Blake2sMac16IsTheTrue16ByteHash) {
  // RFC 7693 appendix E: the hash of all the self-test hashes. The keyed
  // 16- and 32-byte results come from the library, the rest from the
  // reference above, so a match vouches for both.
  RefBlake2s grand(32, {});
  for (std::size_t outlen : {16, 20, 28, 32}) {
    // 64 and 65 lie on either side of a full block, and 0 leaves the keyed hash with nothing but
    // its key block.
    for (std::size_t inlen : {0, 3, 64, 65, 255, 1024}) {
      auto in = SelftestSeq(inlen, static_cast<std::uint32_t>(inlen));
      RefBlake2s plain(outlen, {});
      plain.Update(in);
      std::vector<std::uint8_t> md = plain.Final();
      // At 32 bytes the library's plain hash replaces the reference's result. The header has no
      // plain 16-byte hash, so that one stays with the reference.
      if (outlen == 32) {
        Bytes32 h = Blake2s(in);
        md.assign(h.begin(), h.end());
      }
      grand.Update(md);
      // The key is as long as the output, so the library's two keyed forms get 16 and 32 bytes.
      auto key = SelftestSeq(outlen, static_cast<std::uint32_t>(outlen));
      std::vector<std::uint8_t> keyed;
      if (outlen == 16) {
        auto m = Blake2sMac16(key, in);
        keyed.assign(m.begin(), m.end());
      } else if (outlen == 32) {
        auto m = Blake2sMac32(key, in);
        keyed.assign(m.begin(), m.end());
      } else {
        RefBlake2s k(outlen, key);
        k.Update(in);
        keyed = k.Final();
      }
      grand.Update(keyed);
    }
  }
  EXPECT_EQ(ToHex(grand.Final()), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
  // And it is not the 32-byte output cut short.
  auto key = Hex("000102030405060708090a0b0c0d0e0f");
  auto m16 = Blake2sMac16(key, Str("abc"));
  auto m32 = Blake2sMac32(key, Str("abc"));
  // Compares just the first 16 bytes of the longer result.
  EXPECT_FALSE(std::equal(m16.begin(), m16.end(), m32.begin()));
  EXPECT_EQ(ToHex(m16), "75296c2d2c0f51210b383f386bc8b1ff");
  RefBlake2s r16(16, key);
  r16.Update(Str("abc"));
  EXPECT_EQ(ToHex(r16.Final()), "75296c2d2c0f51210b383f386bc8b1ff");
  // The reference is also held against the plain answer for "abc", so an error in it shows here by
  // itself.
  RefBlake2s r32(32, {});
  r32.Update(Str("abc"));
  EXPECT_EQ(ToHex(r32.Final()), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// Computes the same HMAC through the platform library in one piece, without the key padding done
// in HmacBlake2s, so the two share only the hash underneath.
Bytes32 LibraryHmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  Bytes32 out{};
  // Gives an empty key a pointer that is not null, as an empty vector may have none. The length
  // passed is 0, so the value does not matter.
  std::uint8_t one = 0;
#ifdef _WIN32
  gcry_mac_hd_t h = nullptr;
  EXPECT_EQ(gcry_mac_open(&h, GCRY_MAC_HMAC_BLAKE2S_256, 0, nullptr), 0u);
  EXPECT_EQ(gcry_mac_setkey(h, key.empty() ? &one : key.data(), key.size()), 0u);
  EXPECT_EQ(gcry_mac_write(h, msg.data(), msg.size()), 0u);
  // Carries the buffer size in and the number of bytes written out.
  std::size_t n = out.size();
  EXPECT_EQ(gcry_mac_read(h, out.data(), &n), 0u);
  gcry_mac_close(h);
#else
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  EXPECT_NE(ctx, nullptr);
  // Without a context the failure is already recorded, and the calls below could not work; the
  // zeros returned make the comparison fail as well.
  if (!ctx) return out;
  // A writable array because the parameter takes a plain char pointer; the size 0 in the call lets
  // OpenSSL measure the string itself.
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key.empty() ? &one : key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
  std::size_t n = 0;
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &n, out.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
#endif
  return out;
}

TEST(Crypto, HmacAndKdf) {
  // Against the crypto library's own HMAC over BLAKE2s-256.
  for (std::size_t klen : {0, 1, 32, 64, 65, 100}) {
    // 64 is the longest key used as it is and 65 the shortest that is hashed first. The 77-byte
    // message runs past one block.
    std::vector<std::uint8_t> key(klen), msg(77);
    // The bytes differ from run to run, so a failure names the key length but may not repeat with
    // the same data.
    FastRandomBytes(key);
    FastRandomBytes(msg);
    EXPECT_EQ(HmacBlake2s(key, msg), LibraryHmac(key, msg)) << "key length " << klen;
  }

  // The Noise HKDF: T1 = HMAC(T0, 0x01), Ti = HMAC(T0, Ti-1 || i); the
  // one-, two- and three-output forms share their prefix.
  Bytes32 ck = Blake2s(Str("chain"));
  auto ikm = Str("input keying material");
  Bytes32 t0 = HmacBlake2s(ck, ikm);
  std::uint8_t b1 = 1;
  Bytes32 t1 = HmacBlake2s(t0, std::span(&b1, 1));
  // Rebuilt by hand as the previous output followed by the counter byte, 33 bytes in all.
  std::vector<std::uint8_t> in2(t1.begin(), t1.end());
  in2.push_back(2);
  Bytes32 t2 = HmacBlake2s(t0, in2);
  std::vector<std::uint8_t> in3(t2.begin(), t2.end());
  in3.push_back(3);
  Bytes32 t3 = HmacBlake2s(t0, in3);
  Bytes32 a1, a2, a3, c1;
  Kdf(ck, ikm, &a1, &a2, &a3);
  // With the other two outputs left null, Kdf stops after T1, which must equal the first of three.
  Kdf(ck, ikm, &c1);
  EXPECT_EQ(a1, t1);
  EXPECT_EQ(a2, t2);
  EXPECT_EQ(a3, t3);
  EXPECT_EQ(c1, t1);
}

TEST(Crypto, FastRandomRange) {
  for (int i = 0; i < 1000; ++i) {
    auto v = FastRandomIn(5, 7);
    EXPECT_GE(v, 5u);
    EXPECT_LE(v, 7u);
  }
  // A range of one value returns it without drawing a number.
  EXPECT_EQ(FastRandomIn(9, 9), 9u);
  bool saw_top = false;
  // The top end of the 32-bit range, where a sum that wrapped would give a small number. Each draw
  // hits the upper value about half the time, so missing it 1000 times in a row is practically
  // impossible.
  for (int i = 0; i < 1000 && !saw_top; ++i) saw_top = FastRandomIn(0xfffffffe, 0xffffffff) == 0xffffffff;
  EXPECT_TRUE(saw_top);
}

}  // namespace
}  // namespace velmo::wg
