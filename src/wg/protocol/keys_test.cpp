/*
 * Checks key parsing, printing and generation. The first test compares both text forms and the
 * derived public key with a known pair, then feeds the parsers malformed text; the second checks
 * the clamping bits of fresh keys and sends them through both text forms and back.
 */
#include "wg/protocol/keys.h"

#include <gtest/gtest.h>

namespace velmo::wg {
namespace {

TEST(Keys, ParseAndPrint) {
  // RFC 7748's Alice: private and public key.
  auto priv = ParseKeyHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value();
  EXPECT_EQ(KeyToHex(PublicKeyOf(priv)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(KeyToBase64(priv), "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=");
  EXPECT_EQ(ParseKeyBase64("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=").value(), priv);
  EXPECT_EQ(ParseKeyHex("77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A").value(), priv);
  Key z{};
  // 32 zero bytes make 43 zero sextets, each printed as "A", and the padding.
  EXPECT_EQ(KeyToBase64(z), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  EXPECT_TRUE(IsZero(z));
  EXPECT_FALSE(IsZero(priv));
  EXPECT_TRUE(KeysEqual(priv, priv));
  EXPECT_FALSE(KeysEqual(priv, z));

  // In the stray-bits case "o" is 40, binary 101000, whose last two bits are the unused zeros; "p"
  // is 41 and sets one of them. A decoder that ignored it would accept two texts for one key.
  for (const char* bad : {
           "", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",     // no padding
           "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo==",       // too long
           "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCp=",        // stray low bits
           "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC*=",        // not base64
           "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\n",
           "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC-=",        // URL alphabet
           "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25L\nCo=",       // a line break inside
           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="}) {    // 31 bytes
    EXPECT_FALSE(ParseKeyBase64(bad)) << bad;
  }
  // Two digits, then 63, then a full 64 whose first character is not a hex digit, so both the
  // length and the digit checks are reached.
  for (const char* bad : {"77", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2",
                          "g7076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"})
    EXPECT_TRUE(ParseKeyHex(bad).error().Is(Errc::Invalid)) << bad;
}

TEST(Keys, GeneratedKeysAreClampedAndDistinct) {
  Key a = GeneratePrivateKey(), b = GeneratePrivateKey();
  EXPECT_NE(a, b);
  for (const Key& k : {a, b}) {
    // Bits 0..2 of the first byte and bit 7 of the last must be clear, and bit 6 of the last set.
    EXPECT_EQ(k[0] & 7, 0);
    EXPECT_EQ(k[31] & 0x80, 0);
    EXPECT_EQ(k[31] & 0x40, 0x40);
    EXPECT_EQ(ParseKeyBase64(KeyToBase64(k)).value(), k);
    EXPECT_EQ(ParseKeyHex(KeyToHex(k)).value(), k);
  }
  EXPECT_NE(PublicKeyOf(a), PublicKeyOf(b));
}

}  // namespace
}  // namespace velmo::wg
