/*
 * Pins how the tunnel settings print as configuration lines, pass through JSON and parse their
 * header and template texts, and which message each broken setting gives. Full() supplies a valid
 * record that the rule table alters case by case, so a refusal comes from the alteration. In the
 * tables a null error text means success, and other texts are compared word for word, so rewording
 * a message or reordering the checks in Validate breaks these tests.
 */
#include <gtest/gtest.h>

#include <functional>

#include "awg/obfuscation.h"
#include "awg/params.h"
#include "base/json.h"

namespace velmo::awg {
namespace {

// Valid settings with every kind of field in use.
Params Full() {
  Params p;
  p.Jc = 4;
  p.Jmin = 40;
  p.Jmax = 70;
  p.S1 = 15;
  p.S2 = 20;
  p.S3 = 5;
  p.S4 = 8;
  p.H1 = "5-100";
  p.H2 = "200";
  p.H3 = "300-400";
  p.H4 = "1000-4294967295";
  // I2, I4 and I5 stay empty so that the printed lines show gaps in the numbering being kept.
  p.I1 = "<b 0xf6ab3267fa><r 10><t>";
  // The blanks at both ends are deliberate: UAPI must print the template as it was given, not
  // trimmed.
  p.I3 = " <rc 3> ";
  return p;
}

TEST(Params, ZeroValueIsPlainWireGuard) {
  Params p;
  EXPECT_FALSE(p.Enabled());
  EXPECT_TRUE(p.Validate());
  // The s and h lines appear even at their defaults, with empty headers printed as 1 to 4, while
  // the junk and template lines are left out.
  EXPECT_EQ(p.UAPI(), "s1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\n");
  // Each setter touches the last field of one group (junk, prefixes, headers, templates), so an
  // Enabled() that stops short of a group's end is caught.
  for (auto set : std::initializer_list<std::function<void(Params&)>>{
           [](Params& q) { q.Jmax = 1; }, [](Params& q) { q.S4 = 1; }, [](Params& q) { q.H4 = "9"; },
           [](Params& q) { q.I5 = "<t>"; }}) {
    Params q;
    set(q);
    EXPECT_TRUE(q.Enabled());
  }
}

TEST(Params, UAPILines) {
  // With jc set, its three lines follow the headers, and the unset i2 leaves no line between i1
  // and i3.
  EXPECT_EQ(Full().UAPI(),
            "s1=15\ns2=20\ns3=5\ns4=8\n"
            "h1=5-100\nh2=200\nh3=300-400\nh4=1000-4294967295\n"
            "jc=4\njmin=40\njmax=70\n"
            "i1=<b 0xf6ab3267fa><r 10><t>\ni3= <rc 3> \n");
}

TEST(Params, ValidateRulesInOrder) {
  // Cases that break two rules fix the order of checks: with jc 500 and s4 -1 the negative value
  // is reported, not the jc limit. The size limits sit on exact sums: s1 1132 + 148 is 1280 and
  // passes, 1133 gives 1281 and fails. INT64_MAX for s2 must be refused without the sum wrapping
  // round. Equal sizes come from sums too, as s2 56 + 92 equals the bare initiation's 148.
  struct Case {
    const char* name;
    std::function<void(Params&)> set;
    const char* want;  // nullptr: valid
  } cases[] = {
      {"full", [](Params&) {}, nullptr},
      {"jc 0 jmin 10", [](Params& p) { p = {}; p.Jmin = 10; }, "awg: jmin and jmax need jc"},
      {"jc 129", [](Params& p) { p.Jc = 129; }, "awg: jc must be at most 128"},
      {"jc 129 and negative jmin", [](Params& p) { p.Jc = 129; p.Jmin = -1; }, "awg: jmin must not be negative"},
      {"negative s4 after s3", [](Params& p) { p.S4 = -1; p.Jc = 500; }, "awg: s4 must not be negative"},
      {"jc 4 jmin 0", [](Params& p) { p.Jmin = 0; }, "awg: junk sizes need 1 <= jmin <= jmax <= 1280"},
      {"jmin above jmax", [](Params& p) { p.Jmin = 80; }, "awg: junk sizes need 1 <= jmin <= jmax <= 1280"},
      {"jmax 1281", [](Params& p) { p.Jmax = 1281; }, "awg: junk sizes need 1 <= jmin <= jmax <= 1280"},
      {"jc 4 jmin 40 jmax 1280", [](Params& p) { p.Jmax = 1280; }, nullptr},
      {"s1 1132", [](Params& p) { p.S1 = 1132; }, nullptr},
      {"s1 1133", [](Params& p) { p.S1 = 1133; }, "awg: s1, s2 or s3 makes a handshake packet longer than 1280 bytes"},
      {"s3 1217", [](Params& p) { p.S3 = 1217; }, "awg: s1, s2 or s3 makes a handshake packet longer than 1280 bytes"},
      {"s2 huge", [](Params& p) { p.S2 = INT64_MAX; }, "awg: s1, s2 or s3 makes a handshake packet longer than 1280 bytes"},
      {"s4 64", [](Params& p) { p.S4 = 64; }, nullptr},
      {"s4 65", [](Params& p) { p.S4 = 65; }, "awg: s4 must be at most 64"},
      {"s1 0 s2 56", [](Params& p) { p.S1 = 0; p.S2 = 56; },
       "awg: initiation (s1+148) and response (s2+92) have the same size 148"},
      {"s2 and s3 same", [](Params& p) { p.S2 = 0; p.S3 = 28; },
       "awg: response (s2+92) and cookie reply (s3+64) have the same size 92"},
      {"s1 and s3 same", [](Params& p) { p.S1 = 0; p.S3 = 84; },
       "awg: initiation (s1+148) and cookie reply (s3+64) have the same size 148"},
      {"three headers", [](Params& p) { p.H4 = ""; }, "awg: set all of h1..h4 or none"},
      {"no headers", [](Params& p) { p.H1 = p.H2 = p.H3 = p.H4 = ""; }, nullptr},
      {"h1 of 4", [](Params& p) { p.H1 = "4"; }, "awg: h1 must be above 4"},
      {"h1 range from 4", [](Params& p) { p.H1 = "4-9"; }, "awg: h1 must be above 4"},
      {"h2 reversed", [](Params& p) { p.H2 = "9-5"; }, "awg: h2: bad header range \"9-5\""},
      {"h3 ends in dash", [](Params& p) { p.H3 = "300-"; }, "awg: h3: bad header range \"300-\""},
      {"h4 not a number", [](Params& p) { p.H4 = "x"; }, "awg: h4: bad header \"x\""},
      {"h2 parse error before h1 overlap", [](Params& p) { p.H1 = "200"; p.H2 = "+7"; }, "awg: h2: bad header \"+7\""},
      {"inclusive end overlaps", [](Params& p) { p.H1 = "5-10"; p.H2 = "10-20"; }, "awg: h1 and h2 overlap"},
      {"adjacent ranges", [](Params& p) { p.H1 = "5-9"; p.H2 = "10-20"; }, nullptr},
      {"h3 inside h4", [](Params& p) { p.H3 = "2000"; }, "awg: h3 and h4 overlap"},
      {"first pair wins", [](Params& p) { p.H2 = "50"; p.H4 = "300"; }, "awg: h1 and h2 overlap"},
      {"bad template", [](Params& p) { p.I2 = "<c>"; }, "awg: i2: unsupported tag <c>"},
      {"template of 1280", [](Params& p) { p.I4 = "<r 1280>"; }, nullptr},
      {"template of 1281", [](Params& p) { p.I5 = "<r 1280><b 0x01>"; }, "awg: i5 is 1281 bytes, more than 1280"},
      {"one b tag of 1281 bytes", [](Params& p) { p.I1 = "<b 0x" + std::string(2 * 1281, 'a') + ">"; },
       "awg: i1 is 1281 bytes, more than 1280"},
      {"line feed in a template", [](Params& p) { p.I3 = "<r\n10>"; }, "awg: i3 has a control character"},
      {"carriage return between tags", [](Params& p) { p.I1 = "<t>\r<t>"; }, "awg: i1 has a control character"},
      {"tab in a template", [](Params& p) { p.I1 = "<r\t10>\t<t>"; }, nullptr},
      {"length rule before control check", [](Params& p) { p.I1 = "<t>\n"; p.I2 = "<c>"; },
       "awg: i2: unsupported tag <c>"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one change from leaking into the next.
    Params p = Full();
    c.set(p);
    auto r = p.Validate();
    if (!c.want) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      continue;
    }
    // ASSERT leaves the whole test, so the later cases do not run, and the error is read only
    // where there is one.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    // Whichever rule is broken, the code must be Invalid; callers can tell the rules apart only by
    // text.
    EXPECT_EQ(r.error().Code(), Errc::Invalid) << c.name;
  }
}

TEST(Params, ParseHeader) {
  // The message shows which half failed. "-5" has an empty first number and is a bad header, while
  // "5-" has a good first number and is a bad range. 4294967296 is one above the 32-bit maximum
  // and must be refused, not wrapped to 0.
  struct Case {
    const char* in;
    std::uint32_t start, end;
    const char* err;
  } cases[] = {
      {"5", 5, 5, nullptr},
      {"0", 0, 0, nullptr},
      {"4294967295", 4294967295u, 4294967295u, nullptr},
      {"10-10", 10, 10, nullptr},
      {"5-4294967295", 5, 4294967295u, nullptr},
      {"4294967296", 0, 0, "bad header \"4294967296\""},
      {"", 0, 0, "bad header \"\""},
      {"-5", 0, 0, "bad header \"-5\""},
      {" 5", 0, 0, "bad header \" 5\""},
      {"+5", 0, 0, "bad header \"+5\""},
      {"5-", 0, 0, "bad header range \"5-\""},
      {"5-3", 0, 0, "bad header range \"5-3\""},
      {"5-6-7", 0, 0, "bad header range \"5-6-7\""},
      {"5- 6", 0, 0, "bad header range \"5- 6\""},
  };
  for (const auto& c : cases) {
    auto r = ParseHeader(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    // A single number comes back as a range with equal ends, so "5" and "5-5" mean the same.
    EXPECT_EQ(*r, (HeaderRange{c.start, c.end})) << c.in;
  }
}

TEST(Params, SignatureLen) {
  // The length is the sum over the tags: "<t><r 10>" is 4 + 10 = 14. The 1280 limit here applies
  // to one random tag, not to the sum, so "<r 1><rc 1280>" gives 1281 and is left for Validate to
  // refuse. Blanks around and inside tags are ignored, and errors quote a tag with single spaces,
  // as "<r  5   6>" shows.
  struct Case {
    const char* in;
    std::int64_t len;
    const char* err;
  } cases[] = {
      {"<t>", 4, nullptr},
      {"<t><r 10>", 14, nullptr},
      {"  < t >\n< rd   7 >  ", 11, nullptr},
      {"<b 0xDEADbeef>", 4, nullptr},
      {"<b abcd>", 2, nullptr},
      {"<r 1><rc 1280>", 1281, nullptr},
      {"<b 0x>", 0, "bad bytes in <b 0x>"},
      {"<b 0Xab>", 0, "bad bytes in <b 0Xab>"},
      {"<b abc>", 0, "bad bytes in <b abc>"},
      {"<b zz>", 0, "bad bytes in <b zz>"},
      {"<r 1281>", 0, "bad size in <r 1281>"},
      {"<rc 0>", 0, "bad size in <rc 0>"},
      {"<rd x>", 0, "bad size in <rd x>"},
      {"hello", 0, "text outside a tag in \"hello\""},
      {" <t> x", 0, "text outside a tag in \" <t> x\""},
      {"   ", 0, "no tags"},
      {"", 0, "no tags"},
      {"<t", 0, "missing >"},
      {"<c>", 0, "unsupported tag <c>"},
      {"<>", 0, "unsupported tag <>"},
      {"<t 1>", 0, "unsupported tag <t 1>"},
      {"<r  5   6>", 0, "unsupported tag <r 5 6>"},
      {"<b>", 0, "unsupported tag <b>"},
  };
  for (const auto& c : cases) {
    auto r = signatureLen(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.len) << c.in;
  }
}

TEST(Params, JSONOmitsZeroFieldsAndRoundTrips) {
  EXPECT_EQ(ToJSON(Params{}), "{}");
  Params p;
  p.Jc = 3;
  // Setting zero explicitly must look the same as never setting it, so s4 is absent from the text
  // below.
  p.S4 = 0;
  p.H2 = "7";
  p.I5 = "<t>";
  EXPECT_EQ(ToJSON(p), R"({"jc":3,"h2":"7","i5":"<t>"})");

  Params full = Full();
  // Full() has blanks inside I3 and angle brackets in its templates, so this also shows that the
  // strings survive the trip unchanged.
  auto back = FromJSON<Params>(ToJSON(full));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, full);

  // A null and an unknown key are both accepted.
  auto neg = FromJSON<Params>(R"({"jc":-1,"s1":null,"other":1})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->Jc, -1);  // reading keeps the value; Validate refuses it
  // Wrong types are refused in both directions: a number where h1 wants text, and text where jc
  // wants a number.
  EXPECT_FALSE(FromJSON<Params>(R"({"h1":5})"));
  EXPECT_FALSE(FromJSON<Params>(R"({"jc":"5"})"));
}

}  // namespace
}  // namespace velmo::awg
