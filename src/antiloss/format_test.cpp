#include "antiloss/format.h"

#include <gtest/gtest.h>

#include "antiloss/testutil.h"

namespace velmo::antiloss {
namespace {

using test::Data;

awg::Params Obfuscated() {
  awg::Params p;
  p.S1 = 20;
  p.S2 = 30;
  p.S3 = 10;
  p.S4 = 8;
  p.H1 = "100-200";
  p.H2 = "300";
  p.H3 = "400";
  p.H4 = "500-600";
  return p;
}

TEST(Format, ClassifiesByLengthAndTypeRange) {
  auto f = Format::From(Obfuscated());
  ASSERT_TRUE(f);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> d;
    Kind kind;
    bool copyable;  // under 600
  } cases[] = {
      {"initiation", Data(20, 148, 0, 150), Kind::Initiation, false},
      {"response", Data(30, 92, 0, 300), Kind::Response, false},
      {"cookie reply", Data(10, 64, 0, 400), Kind::CookieReply, false},
      // Of initiation length with a type in range: never data, even though
      // at offset 8 it could hold a data type.
      {"initiation length beats data", [] {
         auto d = Data(20, 148, 0, 150);
         test::Put32(d, 8, 550);
         return d;
       }(), Kind::Initiation, false},
      {"initiation length, wrong type", Data(8, 160, 1, 550), Kind::Transport, true},
      {"data, range start", Data(8, 33, 1, 500), Kind::Transport, true},
      {"data, range end", Data(8, 600, 1, 600), Kind::Transport, true},
      {"data over the limit", Data(8, 601, 1, 500), Kind::Transport, false},
      {"keepalive", Data(8, 32, 1, 500), Kind::Transport, false},
      {"short", Data(8, 31, 1, 500), Kind::Other, false},
      {"type below range", Data(8, 100, 1, 499), Kind::Other, false},
      {"type above range", Data(8, 100, 1, 601), Kind::Other, false},
      {"plain type 4", Data(8, 100, 1, 4), Kind::Other, false},
      {"shorter than the junk", std::vector<std::uint8_t>(5, 0), Kind::Other, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f->Classify(c.d), c.kind) << c.name;
    EXPECT_EQ(f->Copyable(c.d, 600), c.copyable) << c.name;
  }
}

TEST(Format, PlainWireGuardAndPacketKey) {
  Format f;
  EXPECT_FALSE(f.HasMark());
  EXPECT_EQ(f.Classify(Data(0, 148, 0, 1)), Kind::Initiation);
  EXPECT_EQ(f.Classify(Data(0, 92, 0, 2)), Kind::Response);
  EXPECT_EQ(f.Classify(Data(0, 64, 0, 3)), Kind::CookieReply);
  // 148 bytes of type 4 is data: the type decides among equal lengths.
  EXPECT_EQ(f.Classify(Data(0, 148, 0, 4)), Kind::Transport);
  auto d = Data(0, 100, 0x1122334455667788ull, 4, 0xCAFEBABE);
  EXPECT_EQ(f.KeyOf(d), (PacketKey{0xCAFEBABE, 0x1122334455667788ull}));
}

TEST(Format, RefusesWhatItCannotRead) {
  awg::Params p = Obfuscated();
  p.H2 = "9-5";
  auto f = Format::From(p);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "awg: h2: bad header range \"9-5\"");

  // The settings are read as the device reads them: a type given alone is
  // refused, and without types the standard ones hold.
  awg::Params only_s4;
  only_s4.S4 = 4;
  only_s4.H1 = "junk";
  EXPECT_FALSE(Format::From(only_s4));
  only_s4.H1.clear();
  auto g = Format::From(only_s4);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Classify(Data(4, 40, 1, 4)), Kind::Transport);

  awg::Params neg;
  neg.S4 = -1;
  EXPECT_FALSE(Format::From(neg));
}

}  // namespace
}  // namespace velmo::antiloss
