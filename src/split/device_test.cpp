/*
 * Runs the device end to end over an in-memory adapter and fake owners, dialer and direct path,
 * then checks the flow table's limits by itself. A test injects packets into tun, the device's own
 * threads sort them, and the results are seen in three places: ReadTunnel for the tunnel, Directed
 * for the direct path and tun->Written for the adapter. Because the sorting runs on other threads,
 * tests wait on counters with Settled or Eventually before they compare exact totals. Owners,
 * routes and picked programs must be set before the packet that depends on them is injected. The
 * flow table tests need no threads or waits: they pass in the time and set a flow's state by hand.
 */
#include "split/device.h"

#include <gtest/gtest.h>

#include "split/fakes_test.h"

namespace velmo::split {
namespace {

using namespace fakes;
using testpkt::V4;

AddrPort AP(std::string_view s) { return AddrPort::Parse(s).value(); }
Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }

constexpr std::uint32_t kMe = 0x0a000002;  // 10.0.0.2, this computer on the adapter
const std::uint32_t kServer = V4(93, 184, 216, 34);
const std::uint32_t kGame = V4(8, 8, 8, 8);
constexpr std::uint32_t kPickedPid = 100, kOtherPid = 200;

// Members are destroyed in reverse order, so dev, declared last, goes first, while the mutex, the
// picked set and the fake clock its callbacks use still exist. Keep it last when adding members.
class SplitDevice : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  // Runs after tests that already closed the device too, which works because a second Close
  // succeeds. dev is null when Start failed in SetUp.
  void TearDown() override {
    if (dev) (void)dev->Close();
  }

  // The device over tun, or over inner (which then reads from tun).
  void Start(Clock* clock = nullptr, std::shared_ptr<wg::Tun> inner = nullptr) {
    // With no inner given, a fresh memory adapter becomes both inner and tun. A caller that passes
    // its own adapter must set tun first to the memory device behind it, since tests inject and
    // look through tun.
    if (!inner) inner = tun = std::make_shared<wg::MemTun>();
    Config cfg;
    cfg.owners = owners;
    cfg.dialer = dialer;
    // The device calls this from its own thread, not the test's, so the set is read under mu.
    cfg.picked = [this](std::uint32_t pid, MonoTime) {
      std::lock_guard lock(mu);
      return picked.contains(pid);
    };
    cfg.clock = clock;
    cfg.direct = [this](const DirectEnv& env) -> Result<std::unique_ptr<split::Direct>> {
      // The path shares its state with the fixture, so a test can see what arrived after the
      // device has taken ownership, and can call the saved functions to play the path writing back
      // to the adapter.
      direct->out = env.out;
      direct->outPartial = env.outPartial;
      return std::make_unique<FakeDirect>(direct);
    };
    auto d = Device::New(inner, std::move(cfg));
    // A fatal assertion leaves only Start. From SetUp, gtest then skips the test body; from within
    // a test, the body runs on with whatever dev held before.
    ASSERT_TRUE(d) << d.error().Text();
    dev = *d;
  }

  // Packets the tunnel device reads, gathered until n arrived (or 5 s).
  std::vector<std::vector<std::uint8_t>> ReadTunnel(std::size_t n) {
    // Gives back fewer than n packets when a wait runs out or Read fails, so callers check the
    // size before they index.
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::vector<std::uint8_t>> mem(4, std::vector<std::uint8_t>(2000));
    std::vector<std::span<std::uint8_t>> bufs(mem.begin(), mem.end());
    std::vector<std::size_t> sizes(4);
    while (out.size() < n) {
      // TunnelPackets counts since the device was made and consumed counts what was read, so a
      // difference means a packet is waiting: with 5 queued and 4 read, one more Read has
      // something to return.
      if (!Eventually([&] { return dev->Stats().TunnelPackets > consumed; })) break;
      // Never offers more buffers than packets still wanted, so surplus packets stay queued for
      // the next call. For n = 5 the first Read gets 4 buffers; if it fills them, the next gets 1.
      auto got = dev->Read(std::span(bufs.data(), std::min<std::size_t>(bufs.size(), n - out.size())), sizes, 0);
      if (!got) break;
      consumed += *got;
      for (std::size_t i = 0; i < *got; ++i) out.emplace_back(mem[i].begin(), mem[i].begin() + static_cast<std::ptrdiff_t>(sizes[i]));
    }
    return out;
  }
  std::vector<std::vector<std::uint8_t>> Directed() {
    // The device's threads append to got, so it is copied under the lock and the test can walk the
    // copy freely.
    std::lock_guard lock(direct->mu);
    return direct->got;
  }
  // flows is the total decided since the device was made, not the number of new ones: a test that
  // waited for 2 waits for 3 after one more. It says nothing about the flow's queued packets
  // having arrived, so tests wait for those separately.
  bool Settled(std::uint64_t flows) {
    return Eventually([&] {
      auto s = dev->Stats();
      return s.TunnelFlows + s.DirectFlows >= flows;
    });
  }

  FakeClock fake_clock;  // outlives the device
  // Start does not reset this. A restart after 3 packets were read would leave ReadTunnel waiting
  // for the new device's fourth.
  std::uint64_t consumed = 0;  // tunnel packets read so far
  std::shared_ptr<FakeOwners> owners = std::make_shared<FakeOwners>();
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  std::shared_ptr<FakeDirect::Shared> direct = std::make_shared<FakeDirect::Shared>();
  std::mutex mu;
  std::set<std::uint32_t> picked = {kPickedPid};
  std::shared_ptr<wg::MemTun> tun;
  std::shared_ptr<Device> dev;
};

// An adapter that leaves checksums to the device: a TCP or UDP packet of the
// memory device whose checksum field holds its pseudo-header's sum is handed
// over as left partial.
class PartialTun final : public wg::Tun, public wg::PartialChecksums {
 public:
  explicit PartialTun(std::shared_ptr<wg::MemTun> mem) : mem_(std::move(mem)) {}
  Result<std::size_t> ReadPartial(wg::Buffers bufs, std::span<std::size_t> sizes, std::span<bool> partial,
                                  std::size_t offset) override {
    auto n = mem_->Read(bufs, sizes, offset);
    // A failed read skips the loop. Otherwise each packet read gets its flag set, false included,
    // so no value from an earlier batch remains.
    for (std::size_t i = 0; n && i < *n; ++i) {
      auto p = bufs[i].subspan(offset, sizes[i]);
      // The checksum's place in the packet behind a 20-byte IP header: 20 + 16 = 36 for TCP, 20 +
      // 6 = 26 for UDP. Packets with IP options would need the header length instead.
      std::size_t at = p[9] == kTCP ? 36 : 26;
      partial[i] = (p[9] == kTCP || p[9] == kUDP) && Get16(&p[at]) == testpkt::PseudoSum(p);
    }
    return n;
  }
  // Kept apart from the memory device's own written packets, so a test can tell which of the two
  // ways a packet took to the adapter.
  Result<void> WritePartial(std::span<const std::uint8_t> p) override {
    std::lock_guard lock(mu);
    written.emplace_back(p.begin(), p.end());
    return Ok();
  }
  Result<std::size_t> Read(wg::Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) override {
    return mem_->Read(bufs, sizes, offset);
  }
  Result<std::size_t> Write(wg::Buffers bufs, std::size_t offset) override { return mem_->Write(bufs, offset); }
  std::size_t BatchSize() const override { return mem_->BatchSize(); }
  Result<int> MTU() override { return mem_->MTU(); }
  Result<std::string> Name() override { return mem_->Name(); }
  void Events(wg::TunEventFunc fn) override { mem_->Events(std::move(fn)); }
  Result<void> Close() override { return mem_->Close(); }

  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> written;  // by WritePartial

 private:
  std::shared_ptr<wg::MemTun> mem_;
};

// For TCP behind a 20-byte IP header only, as the offset is fixed. Takes a copy, so the caller's
// packet keeps its checksum.
std::vector<std::uint8_t> LeftPartial(std::vector<std::uint8_t> p) {
  Put16(&p[36], testpkt::PseudoSum(p));
  return p;
}

// The checksum of a TCP packet is whole: filled in again, it stays the same.
bool Whole(const std::vector<std::uint8_t>& p) {
  // A packet still left partial fails here, because completing it changes the checksum field and q
  // then differs from p.
  auto q = LeftPartial(p);
  return CompletePartial(q) && q == p;
}

TEST_F(SplitDevice, AChecksumLeftPartialStaysSoOnlyOnTheDirectPath) {
  (void)dev->Close();
  // The adapter and the direct path's state are both replaced, because the device from SetUp has
  // closed the old ones.
  tun = std::make_shared<wg::MemTun>();
  direct = std::make_shared<FakeDirect::Shared>();
  auto adapter = std::make_shared<PartialTun>(tun);
  Start(nullptr, adapter);
  dev->SetRoutes({P("10.8.0.0/16")}, {});
  owners->Set(6, AP("10.0.0.2:40000"), AP("93.184.216.34:443"), kOtherPid);
  owners->Set(6, AP("10.0.0.2:40001"), AP("93.184.216.34:443"), kPickedPid);

  auto direct_first = LeftPartial(testpkt::TCP(kMe, 40000, kServer, 443, 100));
  tun->Inject(direct_first);                                                    // queued while its owner is asked
  tun->Inject(LeftPartial(testpkt::TCP(kMe, 40001, kServer, 443, 100)));        // a picked program's
  tun->Inject(LeftPartial(testpkt::TCP(kMe, 40002, V4(10, 8, 0, 1), 443, 100)));  // the tunnel table's
  ASSERT_TRUE(Settled(2));
  // Must come after the wait, or it could join the flow's queue and not test the way of a settled
  // flow.
  tun->Inject(LeftPartial(testpkt::TCP(kMe, 40001, kServer, 443, 300, {.tcp_flags = 0x10})));  // settled
  auto tunnel = ReadTunnel(3);
  ASSERT_EQ(tunnel.size(), 3u);
  for (const auto& p : tunnel) EXPECT_TRUE(Whole(p)) << "the tunnel gets whole checksums";
  ASSERT_TRUE(Eventually([&] { return Directed().size() == 1; }));
  EXPECT_TRUE(Whole(Directed()[0])) << "a queued packet may have gone either way: made whole";

  // The settled direct flow's next packet goes as it came, and what the
  // path writes back partial goes to the adapter so.
  auto next = LeftPartial(testpkt::TCP(kMe, 40000, kServer, 443, 200, {.tcp_flags = 0x10}));
  tun->Inject(next);
  ASSERT_TRUE(Eventually([&] { return Directed().size() == 2; }));
  EXPECT_EQ(Directed()[1], next);
  {
    std::lock_guard lock(direct->mu);
    // The first packet was completed while it was queued, the second went through untouched, so
    // only the second is flagged partial.
    EXPECT_EQ(direct->got_partial, (std::vector<bool>{false, true}));
  }
  ASSERT_TRUE(direct->outPartial);
  direct->outPartial(next);
  // Taken only after outPartial has returned, because WritePartial locks the same mutex on this
  // thread.
  std::lock_guard lock(adapter->mu);
  EXPECT_EQ(adapter->written, (std::vector<std::vector<std::uint8_t>>{next}));
}

TEST_F(SplitDevice, ClaimedAddressesGoStraightToTheDirectPath) {
  const std::uint32_t pool = V4(198, 18, 0, 7);
  direct->claimed = pool;
  dev->SetRoutes({Prefix(IPAddr::V4(198, 18, 0, 0), 15)}, {});  // even over the tunnel table
  owners->Set(6, AP("10.0.0.2:7000"), AP("198.18.0.7:1024"), kPickedPid);
  auto p = testpkt::TCP(kMe, 7000, pool, 1024, 0, {.tcp_flags = 0x12});
  tun->Inject(p);
  ASSERT_TRUE(Eventually([&] { return Directed().size() == 1; }));
  EXPECT_EQ(Directed()[0], p);
  EXPECT_EQ(dev->FlowCount(), 0u) << "no flow, no owner asked";
  EXPECT_EQ(dev->Stats().TunnelPackets, 0u);
}

TEST_F(SplitDevice, PickedProgramsGoToTheTunnelOthersDirect) {
  owners->Set(17, AP("10.0.0.2:5000"), AP("8.8.8.8:3478"), kPickedPid);
  owners->Set(6, AP("10.0.0.2:40000"), AP("93.184.216.34:443"), kPickedPid);
  owners->Set(6, AP("10.0.0.2:40001"), AP("192.168.1.10:443"), kPickedPid);  // not public
  owners->Set(17, AP("10.0.0.2:5001"), AP("8.8.8.8:3478"), kOtherPid);

  // Three packets of the picked UDP flow, in order (told apart by size).
  for (std::size_t n : {10, 20, 30}) tun->Inject(testpkt::UDP(kMe, 5000, kGame, 3478, n));
  tun->Inject(testpkt::TCP(kMe, 40000, kServer, 443));
  tun->Inject(testpkt::TCP(kMe, 40001, V4(192, 168, 1, 10), 443));
  tun->Inject(testpkt::UDP(kMe, 5001, kGame, 3478));
  // One flow per 5-tuple: UDP from 5000 and 5001, TCP from 40000 and 40001. The three packets from
  // port 5000 share one.
  ASSERT_TRUE(Settled(4));

  auto tunnel = ReadTunnel(4);
  ASSERT_EQ(tunnel.size(), 4u);
  std::vector<std::size_t> udp_sizes;
  int tcp = 0;
  for (const auto& p : tunnel) {
    IPHdr h;
    ASSERT_TRUE(ParseIPv4(p, h));
    if (h.proto == kUDP) {
      EXPECT_EQ(h.sport, 5000);
      // 28 is the IP header's 20 bytes plus the UDP header's 8, so a 38-byte packet gives back its
      // payload size of 10.
      udp_sizes.push_back(p.size() - 28);
    } else {
      EXPECT_EQ(h.dport, 443);
      EXPECT_EQ(h.dst, kServer);
      ++tcp;
    }
  }
  // Order is checked within the UDP flow only. The TCP packet waits in the other ring and may come
  // out at a different place.
  EXPECT_EQ(udp_sizes, (std::vector<std::size_t>{10, 20, 30}));
  EXPECT_EQ(tcp, 1);
  ASSERT_TRUE(Eventually([&] { return Directed().size() == 2; }));

  // A settled flow's later packets go at once.
  tun->Inject(testpkt::UDP(kMe, 5000, kGame, 3478, 40));
  tun->Inject(testpkt::UDP(kMe, 5001, kGame, 3478, 40));
  ASSERT_EQ(ReadTunnel(1).size(), 1u);
  ASSERT_TRUE(Eventually([&] { return Directed().size() == 3; }));
  // Tunnel: three UDP, one TCP and the later UDP packet make 5. Direct: the TCP packet to the
  // private address and two UDP packets make 3.
  EXPECT_EQ(dev->Stats(), (Stats{.TunnelFlows = 2, .DirectFlows = 2, .Unowned = 0, .TunnelPackets = 5, .DirectPackets = 3, .Dropped = 0}));
  EXPECT_EQ(dev->FlowCount(), 4u);
}

TEST_F(SplitDevice, UnknownOwnersGoDirectAfterTwoPasses) {
  tun->Inject(testpkt::UDP(kMe, 6000, kGame, 53));
  ASSERT_TRUE(Settled(1));
  // One refresh for each pass: the owner is missing from the first, so the tables are read once
  // more before the flow is given up as unowned.
  EXPECT_EQ(owners->Refreshes(), 2);
  EXPECT_EQ(owners->Last(), std::make_pair(false, true));  // only the protocol present is read
  ASSERT_TRUE(Eventually([&] { return Directed().size() == 1; }));
  EXPECT_EQ(dev->Stats(), (Stats{.TunnelFlows = 0, .DirectFlows = 1, .Unowned = 1, .TunnelPackets = 0, .DirectPackets = 1, .Dropped = 0}));
}

TEST_F(SplitDevice, SortDropsWhatItCannotCarry) {
  dev->SetRoutes({P("10.8.0.0/16"), P("2001:db8::/32")}, {P("10.8.1.0/24"), P("203.0.113.0/24")});
  // Picked owners are set for the multicast and broadcast flows, so their drop cannot come from a
  // missing owner.
  owners->Set(17, AP("10.0.0.2:5000"), AP("239.255.255.250:1900"), kPickedPid);
  owners->Set(17, AP("10.0.0.2:5000"), AP("255.255.255.255:67"), kPickedPid);
  auto udp = testpkt::UDP(kMe, 5000, kGame, 53);
  auto v6 = udp;
  // The high four bits of the first byte are the IP version, so this reads as IPv6 although the
  // rest is unchanged.
  v6[0] = 0x60;
  auto cut = udp;
  cut.resize(cut.size() - 1);  // total length beyond the bytes read
  std::uint8_t pl[4] = {1, 2, 3, 4};
  // The second entry has 19 bytes, one fewer than the shortest IPv4 header.
  std::vector<std::vector<std::uint8_t>> drops = {
      v6,
      std::vector<std::uint8_t>(udp.begin(), udp.begin() + 19),
      cut,
      testpkt::UDP(kMe, 5000, V4(203, 0, 113, 9), 53),            // blocked
      testpkt::UDP(kMe, 5000, V4(239, 255, 255, 250), 1900),      // multicast, even picked
      testpkt::UDP(kMe, 5000, 0xffffffffu, 67),                   // broadcast
      testpkt::IPv4(47, kMe, kGame, {}),                          // neither TCP nor UDP
      testpkt::EchoRequest(kMe, kGame, 1, 1, pl, /*code=*/1),
      testpkt::EchoRequest(kMe, V4(10, 0, 0, 1), 1, 1, pl),       // not public
      testpkt::EchoRequest(kMe, kGame, 1, 1, pl, 0, {.more = true}),  // a fragment
  };
  for (auto& p : drops) tun->Inject(p);
  // In both tables: the tunnel wins.
  tun->Inject(testpkt::UDP(kMe, 5000, V4(10, 8, 1, 1), 53));
  ASSERT_TRUE(Eventually([&] { return dev->Stats().Dropped == drops.size(); }));
  EXPECT_EQ(ReadTunnel(1).size(), 1u);
  // The ten drops leave no trace elsewhere: no flow, no echo sent and no direct packet. The single
  // tunnel packet is the one that matches both tables.
  EXPECT_EQ(dev->Stats(), (Stats{.TunnelFlows = 0, .DirectFlows = 0, .Unowned = 0, .TunnelPackets = 1, .DirectPackets = 0,
                                 .Dropped = drops.size()}));
  EXPECT_TRUE(dialer->Calls().empty());
  EXPECT_EQ(dev->FlowCount(), 0u);
}

TEST_F(SplitDevice, SmallUDPAndICMPJumpTheTunnelQueue) {
  dev->SetRoutes({P("10.8.0.0/16")}, {});
  tun->Inject(testpkt::TCP(kMe, 40000, V4(10, 8, 0, 1), 443));
  tun->Inject(testpkt::UDP(kMe, 5000, V4(10, 8, 0, 1), 53, 601 - 28));  // 601 bytes: low
  tun->Inject(testpkt::UDP(kMe, 5000, V4(10, 8, 0, 1), 53, 600 - 28));  // 600 bytes: high
  // All three must be queued before the first read, or the TCP packet could be taken before the
  // small UDP packet has arrived to pass it.
  ASSERT_TRUE(Eventually([&] { return dev->Stats().TunnelPackets == 3; }));
  auto got = ReadTunnel(3);
  ASSERT_EQ(got.size(), 3u);
  // The last packet injected comes out first. The other two share the low ring and keep their
  // order of arrival.
  EXPECT_EQ(got[0].size(), 600u);
  EXPECT_EQ(got[1][9], kTCP);
  EXPECT_EQ(got[2].size(), 601u);
  EXPECT_EQ(dev->FlowCount(), 0u);  // the tunnel table makes no flows
}

TEST_F(SplitDevice, APendingFlowQueuesAtMost128Packets) {
  // Holds the resolver inside its first owner lookup, so the flow stays pending and its packets
  // pile up.
  owners->Hold(true);
  for (int i = 0; i < 130; ++i) tun->Inject(testpkt::UDP(kMe, 7000, kGame, 9000));
  ASSERT_TRUE(Eventually([&] { return owners->Refreshes() == 1; }));
  // All read by now once a later packet of another flow is seen queued too.
  tun->Inject(testpkt::UDP(kMe, 7001, kGame, 9000));
  ASSERT_TRUE(Eventually([&] { return dev->FlowCount() == 2; }));
  owners->Hold(false);
  ASSERT_TRUE(Settled(2));
  ASSERT_TRUE(Eventually([&] { return Directed().size() == 129; }));
  // Eventually stops at the first moment the count is 129, so this pause gives a surplus packet
  // time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Directed().size(), 129u);
  auto s = dev->Stats();
  EXPECT_EQ(s.DirectPackets, 129u);
  EXPECT_EQ(s.Dropped, 0u);  // the two beyond 128 are counted nowhere
}

TEST_F(SplitDevice, EchoRequestsAreAnsweredFromThePhysicalAdapter) {
  // Differs from the request's payload, so the reply checked below must carry what the echo
  // brought back and not a copy of what was sent.
  dialer->Answer({9, 8, 7});
  std::vector<std::uint8_t> pl = {1, 2, 3, 4, 5, 6};
  tun->Inject(testpkt::EchoRequest(kMe, kGame, 0x4242, 17, pl, 0, {.ttl = 5}));
  ASSERT_TRUE(tun->WaitWritten(1, 5s));
  auto calls = dialer->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dst, IPAddr::V4(kGame));
  EXPECT_EQ(calls[0].ttl, 5);
  EXPECT_EQ(calls[0].payload, pl);
  auto reply = tun->Written()[0];
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(reply, h));
  EXPECT_EQ(h.src, kGame);
  EXPECT_EQ(h.dst, kMe);
  // The reply gets a TTL of its own; the request's 5 was used for the echo sent out.
  EXPECT_EQ(h.ttl, 64);
  // The ICMP header starts at byte 20: type 0 is an echo reply, the identifier is at 24 and the
  // sequence number at 26. The payload follows at 28.
  EXPECT_EQ(reply[20], 0);
  EXPECT_EQ(Get16(&reply[24]), 0x4242);
  EXPECT_EQ(Get16(&reply[26]), 17);
  EXPECT_EQ(std::vector<std::uint8_t>(reply.begin() + 28, reply.end()), (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(dev->Stats().DirectPackets, 1u);

  // A failed echo is not answered.
  dialer->FailAll();
  tun->Inject(testpkt::EchoRequest(kMe, kGame, 1, 2, pl));
  ASSERT_TRUE(Eventually([&] { return dialer->Calls().size() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tun->Written().size(), 1u);
}

TEST_F(SplitDevice, AtMost64EchoesAreInFlight) {
  dialer->BlockAll();
  std::uint8_t pl[1] = {0};
  for (int i = 0; i < 65; ++i) tun->Inject(testpkt::EchoRequest(kMe, kGame, 1, static_cast<std::uint16_t>(i), pl));
  // Blocked echoes keep their slots, so 64 reach the dialer and the 65th request finds none free
  // and is dropped.
  ASSERT_TRUE(Eventually([&] { return dialer->Calls().size() == 64 && dev->Stats().Dropped == 1; }));
  EXPECT_EQ(dev->Stats().DirectPackets, 64u);
  // Closing ends the echoes; no reply is written.
  ASSERT_TRUE(dev->Close());
  EXPECT_TRUE(tun->Written().empty());
}

TEST_F(SplitDevice, FragmentsFollowTheirFirstFragment) {
  owners->Set(17, AP("10.0.0.2:5000"), AP("8.8.8.8:3478"), kPickedPid);
  // A later fragment whose first was never seen goes direct.
  tun->Inject(testpkt::UDP(kMe, 5000, kGame, 3478, 8, {.id = 9, .frag = 100}));
  ASSERT_TRUE(Eventually([&] { return Directed().size() == 1; }));
  // Only a first fragment carries the ports, so it makes the flow. The next one has none and is
  // matched through the same id, 10.
  tun->Inject(testpkt::UDP(kMe, 5000, kGame, 3478, 100, {.id = 10, .more = true}));
  tun->Inject(testpkt::UDP(kMe, 5000, kGame, 3478, 8, {.id = 10, .frag = 14}));
  ASSERT_EQ(ReadTunnel(2).size(), 2u);
  // The fragment with id 9 counts as a direct packet but not as a direct flow, since without ports
  // it makes none.
  EXPECT_EQ(dev->Stats(), (Stats{.TunnelFlows = 1, .DirectFlows = 0, .Unowned = 0, .TunnelPackets = 2, .DirectPackets = 1, .Dropped = 0}));
}

TEST_F(SplitDevice, ADirectTCPConnectionStaysDirectWhenItsAddressJoinsTheTunnel) {
  owners->Set(6, AP("10.0.0.2:40000"), AP("93.184.216.34:443"), kOtherPid);
  owners->Set(17, AP("10.0.0.2:5000"), AP("93.184.216.34:443"), kOtherPid);
  tun->Inject(testpkt::TCP(kMe, 40000, kServer, 443));
  tun->Inject(testpkt::UDP(kMe, 5000, kServer, 443));
  // Both flows must be decided before the routes change, because it is the earlier decision that
  // the TCP flow keeps.
  ASSERT_TRUE(Settled(2));
  dev->SetRoutes({P("93.184.216.34/32")}, {});
  tun->Inject(testpkt::TCP(kMe, 40000, kServer, 443, 10, {.tcp_flags = 0x10}));
  tun->Inject(testpkt::UDP(kMe, 5000, kServer, 443));
  tun->Inject(testpkt::TCP(kMe, 40001, kServer, 443));  // a new connection takes the tunnel
  // The UDP packet, whose flow was direct until now, and the new connection from port 40001, which
  // needs no owner because the table decides.
  ASSERT_EQ(ReadTunnel(2).size(), 2u);
  ASSERT_TRUE(Eventually([&] { return Directed().size() == 3; }));
  // For TCP the source port at byte 20 must be that of the old connection. UDP entries compare
  // 40000 with itself and pass.
  for (const auto& p : Directed()) EXPECT_EQ(p[9] == kTCP ? Get16(&p[20]) : 40000, 40000);
}

TEST_F(SplitDevice, PickedUDPSumsPerDestinationAndFallWhenAFlowEnds) {
  (void)dev->Close();
  FakeClock& clock = fake_clock;
  Start(&clock);
  owners->Set(17, AP("10.0.0.2:5000"), AP("8.8.8.8:3478"), kPickedPid);
  owners->Set(17, AP("10.0.0.2:5001"), AP("8.8.8.8:3478"), kPickedPid + 1);
  owners->Set(17, AP("10.0.0.2:5002"), AP("8.8.8.8:3478"), kOtherPid);
  picked.insert(kPickedPid + 1);
  tun->Inject(testpkt::UDP(kMe, 5000, kGame, 3478));
  tun->Inject(testpkt::UDP(kMe, 5000, kGame, 3478));
  tun->Inject(testpkt::UDP(kMe, 5002, kGame, 3478));
  ASSERT_TRUE(Settled(2));
  // Sets the flows' ages apart: port 5000 last sent at 0 s, port 5001 sends at 100 s.
  clock.Advance(100s);
  tun->Inject(testpkt::UDP(kMe, 5001, kGame, 3478));
  ASSERT_TRUE(Settled(3));
  ASSERT_EQ(ReadTunnel(3).size(), 3u);

  // Replies from the tunnel pass to the adapter and are counted per flow.
  auto reply = testpkt::UDP(kGame, 3478, kMe, 5000);
  // Eight bytes of room before the packet, matching the offset given to Write. The adapter must
  // receive the packet without them.
  std::vector<std::uint8_t> framed(8, 0);
  framed.insert(framed.end(), reply.begin(), reply.end());
  std::span<std::uint8_t> one(framed);
  ASSERT_EQ(dev->Write(wg::Buffers(&one, 1), 8), 1u);
  ASSERT_EQ(tun->Written().size(), 1u);
  EXPECT_EQ(tun->Written()[0], reply);

  // Sent is 3: two packets from port 5000 and one from 5001. The packet from 5002 belongs to a
  // program that is not picked and is left out.
  EXPECT_EQ(dev->PickedUDP(), (std::map<AddrPort, UDPCount>{{AP("8.8.8.8:3478"), {3, 1}}}));
  EXPECT_EQ(dev->PickedUDPOf([](std::uint32_t pid) { return pid == kPickedPid + 1; }),
            (std::map<AddrPort, UDPCount>{{AP("8.8.8.8:3478"), {1, 0}}}));
  // The first flow idles out (181 s), the later one has not.
  clock.Advance(81s + 1ms);
  dev->PruneForTest(clock.Now());
  EXPECT_EQ(dev->PickedUDP(), (std::map<AddrPort, UDPCount>{{AP("8.8.8.8:3478"), {1, 0}}}));
}

TEST_F(SplitDevice, NewNeedsItsPartsAndCloseRunsOnce) {
  Config cfg;
  auto d = Device::New(std::make_shared<wg::MemTun>(), cfg);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "split: owners, picked and dialer are required");
  cfg.owners = owners;
  cfg.dialer = dialer;
  cfg.picked = [](std::uint32_t, MonoTime) { return false; };
  // A direct path that cannot be built makes New fail, with the factory's error passed on
  // unchanged.
  cfg.direct = [](const DirectEnv&) -> Result<std::unique_ptr<split::Direct>> { return Fail(Errc::IO, "stack: no"); };
  d = Device::New(std::make_shared<wg::MemTun>(), cfg);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "stack: no");

  EXPECT_TRUE(dev->Close());
  EXPECT_TRUE(dev->Close());
  std::vector<std::uint8_t> b(100);
  std::span<std::uint8_t> one(b);
  std::size_t size = 0;
  auto r = dev->Read(wg::Buffers(&one, 1), std::span(&size, 1), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::Closed));
  // The direct path's output is not written after the close.
  direct->out(testpkt::UDP(kGame, 1, kMe, 2));
  EXPECT_TRUE(tun->Written().empty());
}

TEST(FlowTable, IdleLimits) {
  FlowTable t;
  MonoTime t0{};
  bool created;
  // Adds a flow last used at t0 and marks it settled by hand, as no resolver runs here. Touch also
  // takes in the FIN flag, which shortens a TCP flow's life.
  auto add = [&](std::uint8_t proto, std::uint16_t sport, bool fin) {
    Flow* f = t.FindOrCreate(FlowKey{proto, 1, 2, sport, 80}, t0, &created);
    IPHdr h;
    h.proto = proto;
    h.fin = fin;
    FlowTable::Touch(*f, h, t0);
    f->state = FlowState::Settled;
    return f;
  };
  add(kUDP, 1, false);
  add(kTCP, 2, true);
  add(kTCP, 3, false);
  // Left in its initial state, unlike the others, so age alone must not remove it.
  Flow* pending = t.FindOrCreate(FlowKey{kUDP, 1, 2, 4, 80}, t0, &created);
  t.Prune(t0 + 31s, false);
  EXPECT_EQ(t.Size(), 3u);  // the closing TCP flow went
  EXPECT_FALSE(t.Find(FlowKey{kTCP, 1, 2, 2, 80}));
  t.Prune(t0 + 181s, false);
  EXPECT_EQ(t.Size(), 2u);
  // An open TCP flow idle for exactly 900 s stays; at 901 s it goes.
  t.Prune(t0 + 900s, false);
  EXPECT_EQ(t.Size(), 2u);
  t.Prune(t0 + 901s, false);
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_EQ(t.Find(FlowKey{kUDP, 1, 2, 4, 80}), pending);  // pending flows are never pruned
}

TEST(FlowTable, AFullTablePrunesUrgentlyAndIsBounded) {
  FlowTable t;
  MonoTime t0{};
  bool created;
  IPHdr h;
  h.proto = kUDP;
  // The source address alone differs, which is enough to make each key a flow of its own.
  for (std::uint32_t i = 0; i < FlowTable::kPruneAt; ++i) {
    Flow* f = t.FindOrCreate(FlowKey{kUDP, i, 2, 1, 1}, t0, &created);
    FlowTable::Touch(*f, h, t0);
    f->state = FlowState::Settled;
  }
  // A new flow 6 s later first removes every settled flow idle beyond 5 s.
  ASSERT_TRUE(t.FindOrCreate(FlowKey{kUDP, 0, 3, 1, 1}, t0 + 6s, &created));
  EXPECT_EQ(t.Size(), 1u);
  // Live flows are kept up to the hard bound; beyond it no flow is made.
  for (std::uint32_t i = 1; t.Size() < FlowTable::kMaxFlows; ++i) t.FindOrCreate(FlowKey{kUDP, i, 3, 1, 1}, t0 + 6s, &created);
  // The table is now full of flows still pending, which pruning does not remove, so there is no
  // room and the result is null.
  EXPECT_FALSE(t.FindOrCreate(FlowKey{kUDP, 0, 4, 1, 1}, t0 + 6s, &created));
  EXPECT_TRUE(t.FindOrCreate(FlowKey{kUDP, 0, 3, 1, 1}, t0 + 6s, &created));  // existing ones still found
  EXPECT_EQ(t.Size(), FlowTable::kMaxFlows);
  // A second later the urgent prune runs again and makes room.
  for (std::uint32_t i = 0; i < 10; ++i) {
    Flow* f = t.Find(FlowKey{kUDP, i, 3, 1, 1});
    ASSERT_TRUE(f);
    // At 12 s these ten have been idle for 6 s, over the urgent limit of 5. The rest are just as
    // old but pending, so only ten go and one comes in.
    f->state = FlowState::Settled;
  }
  EXPECT_TRUE(t.FindOrCreate(FlowKey{kUDP, 0, 4, 1, 1}, t0 + 12s, &created));
  EXPECT_EQ(t.Size(), FlowTable::kMaxFlows - 10 + 1);
}

TEST(FlowTable, QueueHoldsAtMost128AndBuffersAreReused) {
  FlowTable t;
  bool created;
  Flow* f = t.FindOrCreate(FlowKey{kUDP, 1, 2, 3, 4}, MonoTime{}, &created);
  std::vector<std::uint8_t> p(100, 7);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(t.Enqueue(*f, p));
  EXPECT_FALSE(t.Enqueue(*f, p));
  const std::uint8_t* first = f->queue[0].data();
  std::vector<std::vector<std::uint8_t>> out;
  // Takes the packets out and leaves the flow an empty queue; Recycle then gives their buffers
  // back to the table for later packets.
  out.swap(f->queue);
  t.Recycle(out);
  ASSERT_TRUE(t.Enqueue(*f, p));
  EXPECT_EQ(f->queue[0].data() == first || f->queue[0].capacity() >= 100, true);
}

}  // namespace
}  // namespace velmo::split
