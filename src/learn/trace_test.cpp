/*
 * Checks how raw network records turn into packets and how sessions hand them to callbacks.
 * Hand-built records go through parsePacket, and encodePayload's bytes go back through
 * decodePayload. The Trace fixture puts a FakeTraceSource in place of the system's trace, so that
 * a test can emit records, make starts fail or end a session by its slot's name. What the
 * callback, ended and stop then report is compared with what was fed in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "learn/fake_trace.h"
#include "learn/trace.h"

namespace velmo::learn {
namespace {

// Process id and size are little-endian (0xDC 0x05 is 0x05DC, 1500), addresses and ports high byte
// first (0x01 0xBB is 443). The last two bytes lie past the 20 that are parsed, for the case with
// a longer payload.
std::vector<std::uint8_t> Payload() {
  // pid 0x04030201, size 1500, 192.168.1.10 <- 10.0.0.7, ports 443 and 50000.
  return {0x01, 0x02, 0x03, 0x04, 0xDC, 0x05, 0x00, 0x00, 0xC0, 0xA8, 0x01, 0x0A,
          0x0A, 0x00, 0x00, 0x07, 0x01, 0xBB, 0xC3, 0x50, 0xFF, 0xFF};
}

// The record points into data without owning it, so data must outlive the record. len is given
// apart from the vector's size, which lets a case claim 19 bytes, or 20 with no payload at all.
eventRecord Rec(std::uint16_t id, const std::vector<std::uint8_t>& data, std::size_t len) {
  eventRecord r;
  r.ProcessID = 77;
  r.ProviderID = kKernelNetwork;
  r.ID = id;
  r.UserData = data.empty() ? nullptr : data.data();
  r.UserDataLength = static_cast<std::uint16_t>(len);
  return r;
}

TEST(ParsePacket, Table) {
  auto data = Payload();
  Guid other = kKernelNetwork;
  // One flipped bit in the last byte: a provider must match in full to be accepted.
  other[15] ^= 1;
  struct Case {
    const char* name;
    eventRecord rec;
    bool ok;
    std::string_view proto;
    bool recv;
  } cases[] = {
      {"tcp send", Rec(10, data, 20), true, "tcp", false},
      {"tcp receive", Rec(11, data, 20), true, "tcp", true},
      {"tcp connect", Rec(12, data, 20), true, "tcp", false},
      {"tcp accept", Rec(15, data, 20), true, "tcp", false},
      {"udp send", Rec(42, data, 20), true, "udp", false},
      {"udp receive, longer payload", Rec(43, data, 22), true, "udp", true},
      {"event 13", Rec(13, data, 20), false, "", false},
      {"ipv6 send (26)", Rec(26, data, 20), false, "", false},
      {"19 bytes", Rec(10, data, 19), false, "", false},
      {"no payload", Rec(10, {}, 20), false, "", false},
      {"other provider", [&] { auto r = Rec(10, data, 20); r.ProviderID = other; return r; }(), false, "", false},
  };
  for (const auto& c : cases) {
    auto p = parsePacket(c.rec);
    ASSERT_EQ(p.has_value(), c.ok) << c.name;
    // A rejected record has no fields to compare.
    if (!p) continue;
    EXPECT_EQ(p->proto, c.proto) << c.name;
    EXPECT_EQ(p->recv, c.recv) << c.name;
    EXPECT_EQ(p->pid, 0x04030201u) << c.name;
    // The header's process id (77, from Rec) is kept apart from the payload's, so a mix-up of the
    // two would show.
    EXPECT_EQ(p->headerPID, 77u) << c.name;
    EXPECT_EQ(p->size, 1500u) << c.name;
    EXPECT_EQ(p->daddr, IPAddr::V4(192, 168, 1, 10)) << c.name;
    EXPECT_EQ(p->saddr, IPAddr::V4(10, 0, 0, 7)) << c.name;
    EXPECT_TRUE(p->daddr.Is4()) << c.name;
    EXPECT_EQ(p->dport, 443) << c.name;
    EXPECT_EQ(p->sport, 50000) << c.name;
  }
}

TEST(DecodePayload, RoundTrip) {
  // The first address goes in as IPv4-mapped IPv6 and must come back as plain IPv4.
  auto b = encodePayload(4242, 99, IPAddr::V4(1, 2, 3, 4).Map(), IPAddr::V4(5, 6, 7, 8), 443, 7);
  // The first port follows four 4-byte fields, so it starts at offset 16: 443 is 0x01BB, high byte
  // first.
  EXPECT_EQ(b[16], 0x01);
  EXPECT_EQ(b[17], 0xBB);
  // The header's process id is not part of the payload, so it is passed in: 9 here, beside 4242
  // from the bytes.
  packet p = decodePayload("udp", b, 9);
  EXPECT_EQ(p, (packet{4242, 9, "udp", IPAddr::V4(1, 2, 3, 4), IPAddr::V4(5, 6, 7, 8), 443, 7, 99, false}));
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override { SetTraceSource(src); }
  // Takes the fake out again, so that no later test starts sessions on it.
  void TearDown() override { SetTraceSource(nullptr); }
  std::shared_ptr<FakeTraceSource> src = std::make_shared<FakeTraceSource>();
  const std::string learnName{traceSessionNames[learnSlot]};
  const std::string trafficName{traceSessionNames[trafficSlot]};
};

// Only the process id varies, and it fills both id fields, so a delivered packet can be told by
// its number.
packet Pkt(std::uint32_t pid) {
  return packet{pid, pid, "udp", IPAddr::V4(8, 8, 4, 4), IPAddr::V4(192, 168, 1, 2), 3478, 5000, 100, false};
}

TEST_F(Trace, SlotsDeliverAndStop) {
  std::vector<packet> got0, got1;
  auto s0 = startSession(learnSlot, [&](packet p) { got0.push_back(p); });
  auto s1 = startSession(trafficSlot, [&](packet p) { got1.push_back(p); });
  ASSERT_TRUE(s0 && s1);
  EXPECT_TRUE(src->EmitPacket(learnName, Pkt(1)));
  EXPECT_TRUE(src->EmitPacket(trafficName, Pkt(2)));
  // A record naming no slot, or a slot beyond the two, is dropped.
  auto bytes = encodePayload(3, 1, IPAddr::V4(1, 1, 1, 1), IPAddr::V4(2, 2, 2, 2), 1, 2);
  // Event 42 with 20 bytes would parse as a UDP send; the last field, slot 2, is what gets it
  // dropped.
  eventRecord far{3, kKernelNetwork, 42, bytes.data(), 20, 2};
  EXPECT_TRUE(src->Emit(learnName, far));
  ASSERT_EQ(got0.size(), 1u);
  EXPECT_EQ(got0[0], Pkt(1));
  // Still one packet each: neither slot saw the other's packet or the stray record.
  ASSERT_EQ(got1.size(), 1u);
  EXPECT_EQ(got1[0].pid, 2u);
  EXPECT_FALSE((*s0)->ended().first);
  EXPECT_TRUE((*s0)->stop());
  // After stop the slot has no callback: a late record is dropped.
  EXPECT_EQ(eventCallback({1, kKernelNetwork, 42, bytes.data(), 20, 0}), 0);
  EXPECT_EQ(got0.size(), 1u);
  EXPECT_TRUE((*s0)->ended().first);
  EXPECT_TRUE((*s1)->stop());
  EXPECT_TRUE(src->Running().empty());
}

TEST_F(Trace, StartRules) {
  // A session left behind by a copy that ended: stopped, second try starts.
  src->AddForeign(learnName, true);
  auto s = startSession(learnSlot, [](packet) {});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(src->LeftoversStopped(), 1);
  // The first start met the taken name; the second came after the leftover was stopped.
  EXPECT_EQ(src->Starts(), 2);
  ASSERT_TRUE((*s)->stop());

  // Another running copy's session: never stopped, the start fails.
  src->AddForeign(trafficName, false);
  auto t = startSession(trafficSlot, [](packet) {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Code(), Errc::Exists);
  // The other copy's session is still listed after the failed start.
  EXPECT_EQ(src->Running(), std::vector<std::string>{trafficName});

  struct Case {
    const char* name;
    // Errors for successive starts, in order. A taken name is tried once more, so "exists twice"
    // needs two, while a refusal ends the attempt at the first.
    std::vector<Error> fails;
    bool admin;
    std::string text;
  } cases[] = {
      {"refused", {Error(Errc::Permission, "access denied")}, true, "watching network traffic needs administrator rights"},
      {"exists, then refused", {Error(Errc::Exists, "exists"), Error(Errc::Permission, "access denied")}, true,
       "watching network traffic needs administrator rights"},
      {"exists twice", {Error(Errc::Exists, "StartTrace: exists"), Error(Errc::Exists, "StartTrace: exists")}, false,
       "StartTrace: exists"},
      {"other", {Error(Errc::IO, "StartTrace: no resources")}, false, "StartTrace: no resources"},
  };
  for (auto& c : cases) {
    src->FailStarts(c.fails);
    auto r = startSession(learnSlot, [](packet) {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(IsNeedsAdmin(r.error()), c.admin) << c.name;
    EXPECT_EQ(r.error().Text(), c.text) << c.name;
  }
  // Slots are 0 and 1, so 2 is refused.
  EXPECT_FALSE(startSession(2, [](packet) {}));
}

TEST_F(Trace, EndsByItself) {
  auto s = startSession(learnSlot, [](packet) {});
  ASSERT_TRUE(s);
  // A clean end from outside: ended turns true with an empty error. The loop polls, as the end may
  // be noticed on another thread.
  src->End(learnName, Ok());
  while (!(*s)->ended().first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE((*s)->ended().second.Empty());

  // Vanished without stop: an error, reported by ended and by stop.
  s = startSession(learnSlot, [](packet) {});
  ASSERT_TRUE(s);
  src->End(learnName, Fail(Errc::NotFound, "ProcessTrace: instance not found"));
  while (!(*s)->ended().first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ((*s)->ended().second.Text(), "ProcessTrace: instance not found");
  auto r = (*s)->stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ProcessTrace: instance not found");
}

TEST_F(Trace, StopThatHangs) {
  src->SetHangOnStop(true);
  // Atomic because the callback may run on a thread other than the test's.
  std::atomic<int> calls{0};
  auto s = startSession(learnSlot, [&](packet) { ++calls; });
  ASSERT_TRUE(s);
  // The fake holds processing back, so stop gives up with an error instead of waiting for good.
  auto r = (*s)->stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ProcessTrace did not return");
  // The callback is detached all the same.
  src->EmitPacket(learnName, Pkt(1));
  EXPECT_EQ(calls, 0);
  // Lets the held processing finish before the session is destroyed, while src and calls still
  // exist.
  src->End(learnName, Ok());
  s->reset();
}

}  // namespace
}  // namespace velmo::learn
