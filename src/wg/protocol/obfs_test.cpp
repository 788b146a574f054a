/*
 * Checks the parsing of header ranges and junk templates, the settings' text form and validation,
 * and how datagrams are sorted by length and type. The settings are built with Set, one key at a
 * time, and Validate then judges the combination. Two tests also run the writers into a buffer and
 * check what they leave there, the random parts by character class or range because their values
 * change from run to run.
 */
#include "wg/protocol/obfs.h"

#include <gtest/gtest.h>

#include "wg/crypto/crypto.h"

namespace velmo::wg {
namespace {

// Bounds are inclusive and must fit 32 bits, so 4294967295 is the largest value accepted and
// 4294967296 is refused.
TEST(Obfs, TypeRanges) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t lo, hi;
  } cases[] = {
      {"5", true, 5, 5},
      {"5-10", true, 5, 10},
      {"7-7", true, 7, 7},
      {"0-4294967295", true, 0, 4294967295u},
      {"4294967296", false},
      {"10-5", false},
      {"5-", false},
      {"-5", false},
      {"", false},
      {" 5", false},
      {"+5", false},
      {"5-6-7", false},
  };
  for (const auto& c : cases) {
    auto r = awg::ParseHeader(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // EXPECT_EQ does not stop the test, so r may still be empty here and must be checked before it
    // is dereferenced.
    if (r && c.ok) {
      EXPECT_EQ(*r, (TypeRange{c.lo, c.hi})) << c.text;
    }
  }
  EXPECT_EQ(awg::ParseHeader("9-5").error().Text(), "bad header range \"9-5\"");
  EXPECT_EQ(awg::ParseHeader("x").error().Text(), "bad header \"x\"");
  // Both ends belong to a range: 5-10 and 10-20 share the value 10, while 5-9 and 10-20 share
  // nothing.
  EXPECT_TRUE((TypeRange{5, 10}).Overlaps({10, 20}));
  EXPECT_FALSE((TypeRange{5, 9}).Overlaps({10, 20}));
  EXPECT_EQ(awg::FormatTypeRange({7, 7}), "7");
  EXPECT_EQ(awg::FormatTypeRange({7, 9}), "7-9");
}

TEST(Obfs, JunkTemplates) {
  struct Case {
    const char* text;
    std::size_t size;  // 0: an error
    const char* error = "";
  } cases[] = {
      {"<t>", 4},
      {" <t> <r 10> ", 14},
      {"<b 0xc0ffee>", 3},
      {"<b c0ffee>", 3},
      {"<  rc   5 ><rd 1280>", 1285},
      {"<b 0x>", 0, "bad bytes in <b 0x>"},
      {"<b 0Xab>", 0, "bad bytes in <b 0Xab>"},
      {"<b abc>", 0, "bad bytes in <b abc>"},
      {"<r 1281>", 0, "bad size in <r 1281>"},
      {"<r 0>", 0, "bad size in <r 0>"},
      {"<r>", 0, "unsupported tag <r>"},
      {"<c 5>", 0, "unsupported tag <c 5>"},
      {"<>", 0, "unsupported tag <>"},
      {"<t", 0, "missing >"},
      {"hello", 0, "text outside a tag in \"hello\""},
      {"<t> x", 0, "text outside a tag in \"<t> x\""},
  };
  for (const auto& c : cases) {
    auto r = awg::ParseJunkTemplate(c.text);
    if (c.size) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(r->Size(), c.size) << c.text;
      // The text is kept as given, outer blanks included.
      EXPECT_EQ(r->text, c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Blanks only: no tags, nothing to send.
  EXPECT_TRUE(awg::ParseJunkTemplate("   ")->Empty());

  // The sizes add up to 2 + 4 + 50 + 50 + 3 = 109: letters fill bytes 6 to 55 and digits 56 to
  // 105. The last 3 bytes can hold any value and are not checked.
  auto t = awg::ParseJunkTemplate("<b 0x0102><t><rc 50><rd 50><r 3>").value();
  std::vector<std::uint8_t> out(t.Size());
  FillSpecialJunk(t, 0x11223344, out.data());
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 0x11);  // big-endian seconds
  EXPECT_EQ(out[5], 0x44);
  for (int i = 6; i < 56; ++i) EXPECT_TRUE(std::isalpha(out[i])) << i;
  for (int i = 56; i < 106; ++i) EXPECT_TRUE(std::isdigit(out[i])) << i;
}

TEST(Obfs, SetLinesValidate) {
  Obfuscation o;
  EXPECT_TRUE(o.Plain());
  // The defaults are the plain protocol, with no junk and types 1 to 4. Special junk has no line
  // until it is set, as i2 is below.
  EXPECT_EQ(o.Lines(), "jc=0\njmin=0\njmax=0\ns1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\n");
  for (auto [k, v] : {std::pair{"jc", "4"}, {"jmin", "40"}, {"jmax", "70"}, {"s1", "10"}, {"s4", "64"},
                      {"h1", "100-200"}, {"h2", "300"}, {"h3", "400"}, {"h4", "500-600"}, {"i2", "<t>"}})
    ASSERT_TRUE(o.Set(k, v)) << k;
  EXPECT_FALSE(o.Plain());
  EXPECT_TRUE(o.Validate());
  EXPECT_EQ(o.Lines(),
            "jc=4\njmin=40\njmax=70\ns1=10\ns2=0\ns3=0\ns4=64\nh1=100-200\nh2=300\nh3=400\nh4=500-600\ni2=<t>\n");
  EXPECT_TRUE(Obfuscation::IsKey("i5"));
  EXPECT_FALSE(Obfuscation::IsKey("endpoint"));
  // An unknown key and a bad value give different error codes, so a caller can tell them apart.
  EXPECT_TRUE(o.Set("endpoint", "x").error().Is(Errc::NotFound));
  EXPECT_TRUE(o.Set("s1", "-1").error().Is(Errc::Invalid));
  EXPECT_EQ(o.Set("h1", "5-").error().Text(), "h1: bad header range \"5-\"");

  struct Bad {
    const char* key;
    const char* value;
    const char* error;
  } bad[] = {
      {"jc", "129", "jc must be at most 128"},
      {"jmin", "80", "junk sizes need jmin <= jmax <= 1280"},
      {"jmax", "1281", "junk sizes need jmin <= jmax <= 1280"},
      {"s2", "1281", "s1, s2 and s3 must be at most 1280"},
      {"s4", "65", "s4 must be at most 64"},
      {"h3", "150", "h1 and h3 overlap"},
      {"h4", "300-301", "h2 and h4 overlap"},
      {"i1", "<r 1280><t>", "i1 is 1284 bytes, more than 1280"},
  };
  for (const auto& b : bad) {
    // Each case changes one key in a copy of the valid settings, so the cases do not affect each
    // other. Set takes the value and Validate refuses it: jmin=80 parses well but exceeds the jmax
    // of 70, and h3=150 falls inside h1's 100-200.
    Obfuscation c = o;
    ASSERT_TRUE(c.Set(b.key, b.value)) << b.key;
    auto r = c.Validate();
    ASSERT_FALSE(r) << b.key;
    EXPECT_EQ(r.error().Text(), b.error);
  }
}

TEST(Obfs, ClassifyByLengthAndTypeRange) {
  Obfuscation o;
  ASSERT_TRUE(o.Set("s1", "10"));
  ASSERT_TRUE(o.Set("s2", "20"));
  ASSERT_TRUE(o.Set("s3", "30"));
  ASSERT_TRUE(o.Set("s4", "5"));
  ASSERT_TRUE(o.Set("h1", "100-200"));
  ASSERT_TRUE(o.Set("h2", "300"));
  ASSERT_TRUE(o.Set("h3", "400"));
  ASSERT_TRUE(o.Set("h4", "500-600"));
  // Builds a zeroed datagram of len bytes with the type at offset at, low byte first.
  auto make = [&](std::size_t len, std::size_t at, std::uint32_t type) {
    std::vector<std::uint8_t> d(len, 0);
    for (int b = 0; b < 4; ++b) d[at + b] = static_cast<std::uint8_t>(type >> (8 * b));
    return d;
  };
  // A handshake length is the prefix plus the exact message size: 10 + 148 = 158, 20 + 92 = 112
  // and 30 + 64 = 94. Transport has only a minimum, here 5 + 32 = 37.
  struct Case {
    std::size_t len, at;
    std::uint32_t type;
    std::optional<MsgKind> handshake;
    bool transport;
  } cases[] = {
      {158, 10, 150, MsgKind::Initiation, false},
      {158, 10, 99, std::nullopt, false},  // type outside the range
      {157, 10, 150, std::nullopt, false},  // one short
      {112, 20, 300, MsgKind::Response, false},
      {94, 30, 400, MsgKind::Cookie, false},
      {37, 5, 500, std::nullopt, true},  // a keepalive: s4 + 32
      {36, 5, 600, std::nullopt, false},  // too short for transport
      {1000, 5, 601, std::nullopt, false},
      {1000, 5, 550, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto r = Classify(o, make(c.len, c.at, c.type));
    EXPECT_EQ(r.handshake, c.handshake) << c.len << " " << c.type;
    EXPECT_EQ(r.transport, c.transport) << c.len << " " << c.type;
  }
  // The plain protocol: exact sizes and types 1..4, no prefixes.
  Obfuscation plain;
  EXPECT_EQ(Classify(plain, make(148, 0, 1)).handshake, MsgKind::Initiation);
  EXPECT_EQ(Classify(plain, make(92, 0, 2)).handshake, MsgKind::Response);
  EXPECT_EQ(Classify(plain, make(64, 0, 3)).handshake, MsgKind::Cookie);
  EXPECT_TRUE(Classify(plain, make(32, 0, 4)).transport);
  // 257 is 01 01 00 00 on the wire, so a test of the first byte alone would take it for type 1.
  EXPECT_TRUE(Classify(plain, make(148, 0, 257)).Empty());  // reserved bytes must be zero
  EXPECT_TRUE(Classify(plain, {}).Empty());

  // Senders draw every type from the range and fill the prefix.
  std::vector<std::uint8_t> d(o.s1 + 4);
  // Both ends of the range must turn up. With 101 equally likely values, 2000 draws miss a given
  // end about twice in a billion runs.
  bool lo = false, hi = false;
  for (int i = 0; i < 2000; ++i) {
    WritePrefixAndType(o, MsgKind::Initiation, d.data());
    // The type follows the 10 prefix bytes of s1. The top byte is widened before the shift because
    // a shift by 24 could reach the sign bit of an int.
    std::uint32_t t = d[10] | d[11] << 8 | d[12] << 16 | std::uint32_t(d[13]) << 24;
    ASSERT_GE(t, 100u);
    ASSERT_LE(t, 200u);
    lo |= t == 100;
    hi |= t == 200;
  }
  EXPECT_TRUE(lo && hi);
}

}  // namespace
}  // namespace velmo::wg
