#include "split/nat.h"

#include <gtest/gtest.h>

#include "split/testpackets.h"

namespace velmo::split {
namespace {

using testpkt::V4;

const std::uint32_t kSelf = V4(10, 7, 0, 2), kPool = V4(198, 18, 0, 0);
const std::uint32_t kProg = V4(10, 7, 0, 2), kDest = V4(93, 184, 216, 34);
constexpr std::uint16_t kPort = 7000;

// Both checksums of an IPv4 TCP/UDP packet hold, computed from scratch.
bool ChecksumsHold(const std::vector<std::uint8_t>& p) {
  IPHdr h;
  if (!ParseIPv4(p, h) || Checksum(std::span(p.data(), h.hlen)) != 0) return false;
  std::size_t len = h.total - h.hlen;
  std::uint8_t ph[12];
  Put32(ph, h.src);
  Put32(ph + 4, h.dst);
  ph[8] = 0;
  ph[9] = h.proto;
  Put16(ph + 10, static_cast<std::uint16_t>(len));
  return FoldSum(SumWords(std::span(p.data() + h.hlen, len), SumWords(ph))) == 0;
}

std::vector<std::uint8_t> WithTCPSum(std::vector<std::uint8_t> p) {
  IPHdr h;
  ParseIPv4(p, h);
  std::size_t len = h.total - h.hlen;
  std::uint8_t ph[12];
  Put32(ph, h.src);
  Put32(ph + 4, h.dst);
  ph[8] = 0;
  ph[9] = kTCP;
  Put16(ph + 10, static_cast<std::uint16_t>(len));
  Put16(&p[h.hlen + 16], 0);
  Put16(&p[h.hlen + 16], FoldSum(SumWords(std::span(p.data() + h.hlen, len), SumWords(ph))));
  return p;
}

std::vector<std::uint8_t> Seg(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                              std::uint8_t flags, std::size_t payload = 0, testpkt::Opt o = {}) {
  o.tcp_flags = flags;
  return WithTCPSum(testpkt::TCP(src, sport, dst, dport, payload, o));
}

struct NatFixture : ::testing::Test {
  FakeClock clock;
  NatTable table{NatConfig{.self = kSelf, .port = kPort, .pool = kPool, .pool_size = 4, .max_entries = 3}, clock};
};

TEST_F(NatFixture, TranslatesAConnectionBothWaysOnceReady) {
  auto syn = Seg(kProg, 40000, kDest, 443, 0x02, 0, {.options = 4});
  auto held = syn;
  EXPECT_EQ(Translate(table, held), NatVerdict::Opening);
  EXPECT_EQ(held, syn) << "a held SYN is left as it was";
  NatTable::Entry* e = table.Find(FlowKey{kTCP, kProg, kDest, 40000, 443});
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(table.InPool(e->paddr));
  e->ready = true;
  const std::uint32_t paddr = e->paddr;
  const std::uint16_t pport = e->pport;

  ASSERT_EQ(Translate(table, syn), NatVerdict::Toward);
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(syn, h));
  EXPECT_EQ(h.src, paddr);
  EXPECT_EQ(h.sport, pport);
  EXPECT_EQ(h.dst, kSelf);
  EXPECT_EQ(h.dport, kPort);
  EXPECT_TRUE(ChecksumsHold(syn));

  auto answer = Seg(kSelf, kPort, paddr, pport, 0x12, 7);
  ASSERT_EQ(Translate(table, answer), NatVerdict::Back);
  ASSERT_TRUE(ParseIPv4(answer, h));
  EXPECT_EQ(h.src, kDest);
  EXPECT_EQ(h.sport, 443);
  EXPECT_EQ(h.dst, kProg);
  EXPECT_EQ(h.dport, 40000);
  EXPECT_TRUE(ChecksumsHold(answer));

  auto data = Seg(kProg, 40000, kDest, 443, 0x18, 9);
  EXPECT_EQ(Translate(table, data), NatVerdict::Toward);
  EXPECT_TRUE(ChecksumsHold(data));
}

// A program's segment with no entry that opens nothing is answered with a
// reset (the program learns at once that the connection is gone); the rest
// is dropped. Neither makes an entry.
TEST_F(NatFixture, WhatHasNoEntryIsResetOrDropped) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> p;
    NatVerdict want;
  } cases[] = {
      {"data of an unknown flow", Seg(kProg, 40001, kDest, 443, 0x10, 5), NatVerdict::Reset},
      {"a FIN of an unknown flow", Seg(kProg, 40001, kDest, 443, 0x11), NatVerdict::Reset},
      {"a SYN-ACK from a program", Seg(kProg, 40002, kDest, 443, 0x12), NatVerdict::Reset},
      {"a reset of an unknown flow", Seg(kProg, 40003, kDest, 443, 0x04), NatVerdict::Drop},
      {"an answer to an unused pool pair", Seg(kSelf, kPort, kPool + 1, 5000, 0x10), NatVerdict::Drop},
      {"a later fragment", Seg(kProg, 40004, kDest, 443, 0x02, 0, {.frag = 3}), NatVerdict::Drop},
      {"UDP", testpkt::UDP(kProg, 40005, kDest, 53), NatVerdict::Drop},
      {"too short", std::vector<std::uint8_t>(12, 0x45), NatVerdict::Drop},
  };
  for (auto& c : cases) EXPECT_EQ(Translate(table, c.p), c.want) << c.name;
  EXPECT_EQ(table.Size(), 0u);

  // Before the listener has its port nothing can be carried: a SYN is
  // refused at once rather than dialled.
  NatTable early{NatConfig{.self = kSelf, .pool = kPool, .pool_size = 4}, clock};
  auto syn = Seg(kProg, 40000, kDest, 443, 0x02);
  EXPECT_EQ(Translate(early, syn), NatVerdict::Reset);
  EXPECT_EQ(early.Size(), 0u);
  early.SetPort(kPort);
  EXPECT_EQ(Translate(early, syn), NatVerdict::Opening);
}

// Once a connection's splice has ended, a SYN from the same port is a new
// connection: it gets a new entry on a new pool pair and waits for its own
// dial. Until then the old entry still carries the connection's last
// segments.
TEST_F(NatFixture, ASynAfterTheSpliceEndedOpensAfresh) {
  auto syn = Seg(kProg, 40000, kDest, 443, 0x02);
  ASSERT_EQ(Translate(table, syn), NatVerdict::Opening);
  NatTable::Entry* e = table.Find(FlowKey{kTCP, kProg, kDest, 40000, 443});
  e->ready = true;
  const std::uint16_t old_port = e->pport;
  auto again = Seg(kProg, 40000, kDest, 443, 0x02);
  EXPECT_EQ(Translate(table, again), NatVerdict::Toward) << "a repeated SYN of a live connection";

  table.End(*e);
  auto last = Seg(kProg, 40000, kDest, 443, 0x10);
  EXPECT_EQ(Translate(table, last), NatVerdict::Toward) << "the closed connection's last ACK";
  auto fresh = Seg(kProg, 40000, kDest, 443, 0x02);
  EXPECT_EQ(Translate(table, fresh), NatVerdict::Opening);
  e = table.Find(FlowKey{kTCP, kProg, kDest, 40000, 443});
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->ready || e->closed);
  EXPECT_NE(e->pport, old_port);
  EXPECT_EQ(table.Size(), 1u);
}

TEST_F(NatFixture, OldestIsTheLeastRecentlyTouchedUnpinned) {
  bool created = false;
  FlowKey a{kUDP, kProg, kDest, 1, 53}, b{kUDP, kProg, kDest, 2, 53}, c{kUDP, kProg, kDest, 3, 53};
  EXPECT_EQ(table.Oldest(), nullptr);
  table.Add(a, &created);
  table.Add(b, &created);
  table.Add(c, &created);
  EXPECT_EQ(table.Oldest()->orig, a);
  table.Find(a);
  EXPECT_EQ(table.Oldest()->orig, b);
  table.Find(b)->pinned = true;
  EXPECT_EQ(table.Oldest()->orig, c);
  table.Remove(c);
  EXPECT_EQ(table.Oldest()->orig, a);
  clock.Advance(std::chrono::seconds(15));
  table.Prune();
  EXPECT_EQ(table.Oldest(), nullptr) << "only the pinned one is left";
}

TEST_F(NatFixture, BoundedWithIdleLimitsByPort) {
  bool created = false;
  FlowKey dns{kUDP, kProg, kDest, 5353, 53}, web{kTCP, kProg, kDest, 40000, 443}, game{kUDP, kProg, kDest, 5000, 3478};
  auto* a = table.Add(dns, &created);
  ASSERT_TRUE(a && created);
  auto* b = table.Add(web, &created);
  ASSERT_TRUE(b && created);
  table.Add(game, &created)->pinned = true;
  EXPECT_NE(a->pport, b->pport);
  EXPECT_EQ(table.Add(web, &created), b);
  EXPECT_FALSE(created);

  // Full and nothing idle: no room, and a new connection is told so.
  auto syn = Seg(kProg, 40009, kDest, 443, 0x02);
  EXPECT_EQ(Translate(table, syn), NatVerdict::Reset);

  clock.Advance(std::chrono::seconds(14));
  EXPECT_TRUE(table.Prune().empty());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(table.Prune(), std::vector<FlowKey>{dns});
  // Activity keeps an entry: an answer through its pool pair touches it.
  clock.Advance(std::chrono::seconds(100));
  ASSERT_NE(table.Back(kTCP, b->paddr, b->pport), nullptr);
  EXPECT_EQ(table.Back(kUDP, b->paddr, b->pport), nullptr) << "pool pairs are per protocol";
  clock.Advance(std::chrono::seconds(119));
  EXPECT_TRUE(table.Prune().empty());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(table.Prune(), std::vector<FlowKey>{web});
  EXPECT_EQ(table.Size(), 1u) << "a pinned entry is never idle";

  // A full table makes room from its idle entries by itself.
  table.Add(dns, &created);
  table.Add(web, &created);
  clock.Advance(std::chrono::seconds(15));
  EXPECT_NE(table.Add(FlowKey{kUDP, kProg, kDest, 6000, 53}, &created), nullptr);
  EXPECT_EQ(table.Find(dns), nullptr);
  table.Remove(game);
  EXPECT_EQ(table.Find(game), nullptr);
}

// A full table makes room from the translations whose connections have
// ended, the earliest ended first, before it refuses a new connection; open
// ones are never taken.
TEST_F(NatFixture, AFullTableEvictsTheEarliestEndedTranslation) {
  bool created = false;
  FlowKey a{kTCP, kProg, kDest, 1, 443}, b{kTCP, kProg, kDest, 2, 443}, c{kTCP, kProg, kDest, 3, 443};
  for (const FlowKey& k : {a, b, c}) ASSERT_NE(table.Add(k, &created), nullptr);
  table.End(*table.Find(b));
  table.End(*table.Find(a));
  table.End(*table.Find(b));  // again: it keeps its place
  table.Find(b);              // activity does not change the order of ending
  FlowKey d{kTCP, kProg, kDest, 4, 443}, e{kTCP, kProg, kDest, 5, 443}, f{kTCP, kProg, kDest, 6, 443};
  ASSERT_NE(table.Add(d, &created), nullptr);
  EXPECT_EQ(table.Find(b), nullptr) << "the earliest ended goes first";
  ASSERT_NE(table.Find(a), nullptr);
  // An ended entry that goes another way (removed, pruned) is no longer
  // there to evict.
  table.Remove(a);
  ASSERT_NE(table.Add(e, &created), nullptr);
  EXPECT_EQ(table.Size(), 3u);
  table.End(*table.Find(c));
  clock.Advance(NatTable::kIdle);
  table.Find(d);
  table.Find(e);
  EXPECT_EQ(table.Prune(), std::vector<FlowKey>{c});
  ASSERT_NE(table.Add(f, &created), nullptr);
  // d, e and f are open: a new connection is refused.
  auto syn = Seg(kProg, 7, kDest, 443, 0x02);
  EXPECT_EQ(Translate(table, syn), NatVerdict::Reset);
  EXPECT_NE(table.Find(d), nullptr);
  EXPECT_NE(table.Find(e), nullptr);
}

TEST(Nat, PoolPairsAreNotReusedWhileHeld) {
  FakeClock clock;
  NatTable t{NatConfig{.self = kSelf, .port = kPort, .pool = kPool, .pool_size = 1}, clock};
  EXPECT_EQ(t.Capacity(), 65536u - NatTable::kPortLo);
  bool created = false;
  auto* first = t.Add(FlowKey{kTCP, kProg, kDest, 1, 80}, &created);
  const std::uint16_t held = first->pport;
  for (std::uint32_t i = 0; i < 70000; ++i) {
    FlowKey k{kTCP, kProg, kDest, static_cast<std::uint16_t>(3000 + i % 50000), 81};
    auto* e = t.Add(k, &created);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->pport != held || e->orig.sport == 1) << "a held pair was handed out again";
    t.Remove(k);
  }
  EXPECT_EQ(t.Back(kTCP, kPool, held)->orig.sport, 1);
}

// A SYN with the given TCP options (a multiple of 4 bytes), checksummed.
std::vector<std::uint8_t> SynWith(std::vector<std::uint8_t> opts, std::uint8_t flags = 0x02) {
  auto p = testpkt::TCP(kProg, 40000, kDest, 443, opts.size(), {.tcp_flags = flags});
  p[32] = static_cast<std::uint8_t>((20 + opts.size()) / 4 << 4);
  std::copy(opts.begin(), opts.end(), p.begin() + 40);
  return WithTCPSum(p);
}

TEST(Nat, RaiseMSSOnlyRaisesAnAlignedOption) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> p;
    bool ok;
    int mss_at;  // where the value is, -1 for none
    std::uint16_t want;
  } cases[] = {
      {"MSS first", SynWith({2, 4, 0x05, 0x64, 1, 1, 4, 2}), true, 42, 65495},
      {"after SACK-permitted and two NOPs", SynWith({4, 2, 1, 1, 2, 4, 0x05, 0x64}), true, 46, 65495},
      {"already larger", SynWith({2, 4, 0xff, 0xf0}), true, 42, 0xfff0},
      {"SYN-ACK counts too", SynWith({2, 4, 0x05, 0x64}, 0x12), true, 42, 65495},
      {"after one NOP: odd place", SynWith({1, 2, 4, 0x05, 0x64, 0, 0, 0}), false, 43, 0x0564},
      {"no MSS", SynWith({1, 1, 4, 2}), false, -1, 0},
      {"not a SYN", SynWith({2, 4, 0x05, 0x64}, 0x10), false, 42, 0x0564},
      {"bad option length", SynWith({3, 9, 0, 0}), false, -1, 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(RaiseMSS(c.p, 65495), c.ok) << c.name;
    if (c.mss_at >= 0) {
      EXPECT_EQ(Get16(&c.p[static_cast<std::size_t>(c.mss_at)]), c.want) << c.name;
    }
    EXPECT_TRUE(ChecksumsHold(c.p)) << c.name;
  }

  // A checksum left partial does not cover the option yet: it stays as it
  // is, and filled in later it holds.
  auto syn = SynWith({2, 4, 0x05, 0x64});
  Put16(&syn[36], testpkt::PseudoSum(syn));
  ASSERT_TRUE(RaiseMSS(syn, 65495, true));
  EXPECT_EQ(Get16(&syn[36]), testpkt::PseudoSum(syn));
  ASSERT_TRUE(CompletePartial(syn));
  EXPECT_TRUE(ChecksumsHold(syn));
}

TEST(Nat, UDPPacketHasBothChecksums) {
  std::vector<std::uint8_t> out;
  for (std::size_t n : {0u, 1u, 33u, 1472u}) {
    std::vector<std::uint8_t> payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(UDPPacket(kDest, 53, kProg, 5353, 9, payload, out));
    IPHdr h;
    ASSERT_TRUE(ParseIPv4(out, h));
    EXPECT_EQ(h.total, 28 + n);
    EXPECT_EQ(h.src, kDest);
    EXPECT_EQ(h.sport, 53);
    EXPECT_EQ(h.dport, 5353);
    EXPECT_EQ(h.ttl, 64);
    EXPECT_TRUE(ChecksumsHold(out)) << n;
    EXPECT_NE(Get16(&out[26]), 0) << "0 would mean no checksum";
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + 28));
  }
  EXPECT_FALSE(UDPPacket(kDest, 53, kProg, 5353, 9, std::vector<std::uint8_t>(65508), out));
}

TEST(Nat, ResetAnswersASegment) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::size_t payload;
    std::uint8_t want_flags;
    bool want_seq_from_ack;
    std::uint32_t want_ack;  // seq 1000 + what the segment took
  } cases[] = {
      {"SYN", 0x02, 0, 0x14, false, 1001},
      {"FIN with data, no ACK", 0x01, 10, 0x14, false, 1011},
      {"ACK with data", 0x18, 10, 0x04, true, 0},
  };
  for (const auto& c : cases) {
    auto p = Seg(kProg, 40000, kDest, 443, c.flags, c.payload, {.options = 4});
    Put32(&p[24 + 4], 1000);
    Put32(&p[24 + 8], 5555);
    std::vector<std::uint8_t> r;
    ASSERT_TRUE(TCPResetFor(p, r)) << c.name;
    IPHdr h;
    ASSERT_TRUE(ParseIPv4(r, h));
    EXPECT_EQ(h.src, kDest) << c.name;
    EXPECT_EQ(h.sport, 443);
    EXPECT_EQ(h.dst, kProg);
    EXPECT_EQ(h.dport, 40000);
    EXPECT_EQ(r[33], c.want_flags) << c.name;
    if (c.want_seq_from_ack) {
      EXPECT_EQ(Get32(&r[24]), 5555u) << c.name;
    } else {
      EXPECT_EQ(Get32(&r[28]), c.want_ack) << c.name;
    }
    EXPECT_TRUE(ChecksumsHold(r)) << c.name;
  }
  std::vector<std::uint8_t> r;
  EXPECT_FALSE(TCPResetFor(Seg(kProg, 1, kDest, 2, 0x04), r));
  EXPECT_FALSE(TCPResetFor(testpkt::UDP(kProg, 1, kDest, 2), r));
}

}  // namespace
}  // namespace velmo::split
