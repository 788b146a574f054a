/*
 * Decodes known key, message and signature triples from hex and expects Ed25519Verify to accept
 * them, then spoils one part at a time: a byte added to the message, a bit flipped in the
 * signature or the key, a length one short. It uses only the shared header, so it holds either
 * implementation to the same answers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/ed25519.h"

namespace velmo::device {
namespace {

// Takes two digits at a time, so "af82" gives 0xaf and 0x82; an empty string gives no bytes, and
// an odd last digit is dropped.
std::vector<std::uint8_t> Hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string Bytes(std::string_view h) {
  auto b = Hex(h);
  return std::string(b.begin(), b.end());
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
  const char* pub;
  const char* msg;
  const char* sig;
};
constexpr Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, RFC8032Vectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.pub);
    auto pub = Hex(v.pub);
    auto sig = Hex(v.sig);
    std::string msg = Bytes(v.msg);
    EXPECT_TRUE(Ed25519Verify(pub, sig, msg));

    // Any change of the message, the signature or the key fails.
    EXPECT_FALSE(Ed25519Verify(pub, sig, msg + "x"));
    // The first and last byte of each half: 0 and 31 lie in R, 32 and 63 in S.
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
      auto bad = sig;
      bad[at] ^= 0x01;
      EXPECT_FALSE(Ed25519Verify(pub, bad, msg)) << at;
    }
    // The changed key may be another point or no point at all; both must end in false.
    auto other = pub;
    other[5] ^= 0x10;
    EXPECT_FALSE(Ed25519Verify(other, sig, msg));
    // Wrong lengths are refused, never read past.
    EXPECT_FALSE(Ed25519Verify(std::span(pub).first(31), sig, msg));
    EXPECT_FALSE(Ed25519Verify(pub, std::span(sig).first(63), msg));
  }
  // A signature of one key does not pass for another.
  EXPECT_FALSE(Ed25519Verify(Hex(kVectors[1].pub), Hex(kVectors[0].sig), ""));
}

}  // namespace
}  // namespace velmo::device
