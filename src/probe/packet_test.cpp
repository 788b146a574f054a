#include <gtest/gtest.h>

#include <cstring>

#include "probe/errors.h"
#include "probe/fake.h"
#include "probe/icmp.h"
#include "probe/icmpecho.h"
#include "probe/packet.h"
#include "probe/udpecho.h"

namespace velmo::probe {
namespace {

using Bytes = std::vector<std::uint8_t>;

const WallTime kAt = WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));

Bytes Request(std::size_t n, std::uint64_t seq, std::uint64_t session) {
  Bytes b(n, 0xEE);
  EXPECT_TRUE(EncodeRequest(b, seq, session, kAt));
  return b;
}

std::string RefusalText(const Result<Reply>& r) { return r ? "accepted" : r.error().Text(); }

TEST(UDPPacket, RequestLayoutAndReplyRoundTrip) {
  Bytes b = Request(100, 0x0102030405060708ULL, 0xA1A2A3A4A5A6A7A8ULL);
  const std::uint8_t head[32] = {'V', 'M', 'P', '1', 1, 0, 0, 0,
                                 1, 2, 3, 4, 5, 6, 7, 8,
                                 0x17, 0x97, 0x9C, 0xFE, 0x3D, 0x85, 0xCD, 0x15,  // 1700000000123456789 ns
                                 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  EXPECT_EQ(0, std::memcmp(b.data(), head, 32));
  EXPECT_TRUE(std::all_of(b.begin() + 32, b.end(), [](std::uint8_t x) { return x == 0; })) << "padding must be zero";

  auto r = DecodeReply(b);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Seq, 0x0102030405060708ULL);
  EXPECT_EQ(r->Session, 0xA1A2A3A4A5A6A7A8ULL);
  EXPECT_EQ(r->SentAt, kAt);
  EXPECT_FALSE(r->Observed.IsValid());

  Bytes small(63);
  auto e = EncodeRequest(small, 1, 1, kAt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "probe: packet too short");
}

TEST(UDPPacket, ObservedAddressOfTypeTwo) {
  struct Case {
    const char* observed;
  } cases[] = {{"198.51.100.7:40000"}, {"[2001:db8::5]:1"}};
  for (const auto& c : cases) {
    Bytes b = Request(64, 9, 9);
    auto ap = AddrPort::Parse(c.observed);
    ASSERT_TRUE(ap);
    MakeReply(b, *ap);
    EXPECT_EQ(b[4], kTypeObserved);
    auto r = DecodeReply(b);
    ASSERT_TRUE(r) << r.error().Text();
    // An IPv4 address travels mapped and is read back as plain IPv4.
    EXPECT_EQ(r->Observed, *ap) << c.observed;
    EXPECT_EQ(r->Observed.Addr().Is4(), ap->Addr().Is4());
  }
}

TEST(UDPPacket, DecodeRefusalsInOrder) {
  auto with = [](std::size_t n, auto edit) {
    Bytes b = Request(std::max<std::size_t>(n, 64), 1, 2);
    b.resize(n);
    edit(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes pkt;
    const char* want;
    Refusal kind;
  } cases[] = {
      {"63 bytes", with(63, [](Bytes&) {}), "probe: packet too short", Refusal::TooShort},
      {"63 bytes, bad magic too", with(63, [](Bytes& b) { b[0] = 'X'; }), "probe: packet too short", Refusal::TooShort},
      {"bad magic", with(64, [](Bytes& b) { b[3] = '2'; }), "probe: bad magic", Refusal::BadMagic},
      {"bad magic and type", with(64, [](Bytes& b) { b[0] = 0, b[4] = 3; }), "probe: bad magic", Refusal::BadMagic},
      {"type 3", with(64, [](Bytes& b) { b[4] = 3; }), "probe: unexpected packet type", Refusal::UnexpectedType},
      {"type 0", with(64, [](Bytes& b) { b[4] = 0; }), "probe: unexpected packet type", Refusal::UnexpectedType},
  };
  for (const auto& c : cases) {
    auto r = DecodeReply(c.pkt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    ASSERT_NE(RefusalOf(r.error()), nullptr) << c.name;
    EXPECT_EQ(*RefusalOf(r.error()), c.kind) << c.name;
    // Wrapping keeps the refusal recognisable.
    EXPECT_NE(RefusalOf(Error::Wrap("edge", r.error())), nullptr);
  }
}

TEST(UDPEchoProber, SizesAreClampedAndSessionsChecked) {
  struct Case {
    std::size_t asked, sent;
  } sizes[] = {{0, 64}, {20, 64}, {63, 64}, {64, 64}, {100, 100}, {1400, 1400}, {2000, 1400}};
  for (const auto& c : sizes) {
    auto conn = std::make_unique<FakeConn>();
    FakeConn* fc = conn.get();
    UDPEcho p(std::move(conn), 7, c.asked);
    ASSERT_TRUE(p.Send(1, kAt));
    ASSERT_EQ(fc->written.size(), 1u);
    EXPECT_EQ(fc->written[0].size(), c.sent) << "asked " << c.asked;
  }

  auto conn = std::make_unique<FakeConn>();
  FakeConn* fc = conn.get();
  UDPEcho p(std::move(conn), 7, 64);
  std::vector<std::uint64_t> seen;
  p.OnReply = [&](const Reply& r) { seen.push_back(r.Seq); };
  fc->Push(Request(64, 1, 8));  // another prober's reply
  fc->Push(Request(64, 2, 7));
  Bytes cut = Request(64, 3, 7);
  cut.resize(63);
  fc->Push(cut);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  EXPECT_EQ(RefusalText(p.Recv(deadline)), "probe: reply belongs to another session");
  auto ok = p.Recv(deadline);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Seq, 2u);
  EXPECT_EQ(RefusalText(p.Recv(deadline)), "probe: packet too short");
  EXPECT_EQ(seen, std::vector<std::uint64_t>{2}) << "only accepted replies reach OnReply";

  p.Close();
  p.Close();
  EXPECT_FALSE(p.Recv(deadline));
  EXPECT_TRUE(p.Recv(deadline).error().Is(Errc::Closed));
}

TEST(UDPEchoProber, SessionsAreRandomPerProber) {
  auto a = NewUDPEcho(std::make_unique<FakeConn>(), 64);
  auto b = NewUDPEcho(std::make_unique<FakeConn>(), 64);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->Session(), (*b)->Session());
}

Bytes EchoReplyOf(bool v6, const Bytes& req) {
  Bytes r = req;
  r[0] = v6 ? kICMPv6EchoReply : kICMPv4EchoReply;
  return r;
}

TEST(ICMPMessage, EchoRequestLayout) {
  for (bool v6 : {false, true}) {
    Bytes m = BuildEchoRequest(v6, 0x0000000100020003ULL, 0x1122334455667788ULL, 64);
    ASSERT_EQ(m.size(), 8u + 64u);
    EXPECT_EQ(m[0], v6 ? 128 : 8);
    EXPECT_EQ(m[1], 0);
    EXPECT_EQ(GetU16(&m[4]), 0x7788) << "identifier: low 16 bits of the session";
    EXPECT_EQ(GetU16(&m[6]), 0x0003) << "sequence: low 16 bits of the number";
    EXPECT_EQ(0, std::memcmp(&m[8], "VMP1", 4));
    EXPECT_EQ(GetU64(&m[12]), 0x1122334455667788ULL);
    EXPECT_EQ(GetU64(&m[20]), 0x0000000100020003ULL);
    EXPECT_TRUE(std::all_of(m.begin() + 28, m.end(), [](std::uint8_t x) { return x == 0; }));
    if (!v6) {
      EXPECT_EQ(InternetChecksum(m), 0) << "a valid checksum sums to zero";
    }
  }
  EXPECT_EQ(BuildEchoRequest(false, 1, 1, 5).size(), 8u + 20u);
  EXPECT_EQ(BuildEchoRequest(false, 1, 1, 5000).size(), 8u + 1400u);
}

TEST(ICMPMessage, ParseRefusals) {
  Bytes req4 = BuildEchoRequest(false, 5, 42, 64);
  Bytes unreach = {3, 3, 0, 0, 0, 0, 0, 0, 0x45};
  Bytes exceeded6 = {3, 0, 0, 0, 0, 0, 0, 0};
  Bytes short_payload = EchoReplyOf(false, req4);
  short_payload.resize(8 + 19);
  Bytes bad_magic = EchoReplyOf(false, req4);
  bad_magic[8] = 'X';
  struct Case {
    const char* name;
    bool v6;
    Bytes msg;
    const char* want;
  } cases[] = {
      {"7 bytes", false, Bytes(7, 0), "probe: packet too short"},
      {"echo request", false, req4, "probe: unexpected packet type: icmp echo code 0"},
      {"unreachable", false, unreach, "probe: unexpected packet type: icmp destination unreachable code 3"},
      {"v6 time exceeded", true, exceeded6, "probe: unexpected packet type: icmp time exceeded code 0"},
      {"v4 reply read as v6", true, EchoReplyOf(false, req4), "probe: unexpected packet type: icmp 0 code 0"},
      {"19-byte payload", false, short_payload, "probe: bad magic"},
      {"bad magic", false, bad_magic, "probe: bad magic"},
      {"v4 reply", false, EchoReplyOf(false, req4), "accepted"},
      {"v6 reply", true, EchoReplyOf(true, BuildEchoRequest(true, 5, 42, 20)), "accepted"},
  };
  for (const auto& c : cases) {
    auto r = ParseEchoReply(c.v6, c.msg);
    EXPECT_EQ(RefusalText(r), c.want) << c.name;
    if (r) {
      EXPECT_EQ(r->Seq, 5u);
      EXPECT_EQ(r->Session, 42u);
    } else {
      EXPECT_NE(RefusalOf(r.error()), nullptr) << c.name;
    }
  }
}

TEST(ICMPEchoProber, PayloadSizeAndSessionCheck) {
  auto conn = std::make_unique<FakeConn>();
  FakeConn* fc = conn.get();
  ICMPEcho p(std::move(conn), false, 42, 64);
  ASSERT_TRUE(p.Send(9, kAt));
  ASSERT_EQ(fc->written.size(), 1u);
  EXPECT_EQ(fc->written[0].size(), 8u + 64u) << "a 64-byte payload stays 64 bytes";

  fc->Push(EchoReplyOf(false, BuildEchoRequest(false, 9, 43, 64)));
  fc->Push(EchoReplyOf(false, fc->written[0]));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  EXPECT_EQ(RefusalText(p.Recv(deadline)), "probe: reply belongs to another session");
  auto r = p.Recv(deadline);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Seq, 9u);
}

}  // namespace
}  // namespace velmo::probe
