#include "antiloss/bind.h"

#include <gtest/gtest.h>

#include <thread>

#include "antiloss/fake_bind.h"
#include "antiloss/testutil.h"
#include "wg/core.h"
#include "testing/wait.h"

namespace velmo::antiloss {
namespace {

using namespace std::chrono_literals;
using test::Data;
using Bytes = std::vector<std::uint8_t>;

const AddrPort kEdge(IPAddr::V4(192, 0, 2, 1), 51820);
const AddrPort kRelay(IPAddr::V4(198, 51, 100, 7), 7000);

awg::Obfuscation WithS4(std::uint32_t s4) {
  awg::Obfuscation o;
  o.s4 = s4;
  return o;
}

// A handshake initiation and its response as the device library makes them
// under o, as they would come back from an edge through the relay.
struct Handshake {
  Bytes initiation, response;
};
Handshake RealHandshake(const awg::Obfuscation& o) {
  wg::Core client, edge;
  wg::Key kc = wg::GeneratePrivateKey(), ke = wg::GeneratePrivateKey();
  client.SetPrivateKey(kc);
  edge.SetPrivateKey(ke);
  EXPECT_TRUE(client.SetObfuscation(o));
  EXPECT_TRUE(edge.SetObfuscation(o));
  wg::PeerConfig to_edge;
  to_edge.public_key = wg::PublicKeyOf(ke);
  to_edge.endpoint = kEdge;
  to_edge.allowed_ips = {Prefix::Parse("10.0.0.0/8").value()};
  EXPECT_TRUE(client.UpsertPeer(to_edge));
  wg::PeerConfig to_client;
  to_client.public_key = wg::PublicKeyOf(kc);
  EXPECT_TRUE(edge.UpsertPeer(to_client));

  // An IPv4 packet to 10.0.0.1 asks for the handshake.
  Bytes buf(wg::kHeadroom + 20 + wg::kTailroom, 0);
  std::uint8_t* ip = buf.data() + wg::kHeadroom;
  ip[0] = 0x45;
  ip[3] = 20;
  ip[16] = 10;
  ip[19] = 1;
  auto now = std::chrono::steady_clock::now();
  wg::Output out;
  client.OnPacket(buf, wg::kHeadroom, 20, now, out);
  Handshake h;
  for (const auto& d : out)
    if (d.bytes.size() == o.s1 + wg::kInitiationSize) h.initiation = d.bytes;
  EXPECT_FALSE(h.initiation.empty());
  wg::Output back;
  Bytes in = h.initiation;
  auto st = edge.OnDatagram(in, AddrPort(IPAddr::V4(10, 9, 9, 9), 40000), now, back);
  EXPECT_EQ(st.verdict, wg::Core::Verdict::Control);
  for (const auto& d : back)
    if (d.bytes.size() == o.s2 + wg::kResponseSize) h.response = d.bytes;
  EXPECT_FALSE(h.response.empty());
  return h;
}

Options Copies(Duration delay, AddrPort relay = {}) {
  Options o = Defaults();
  o.Delay = delay;
  o.Relay = relay;
  return o;
}

struct Fixture {
  FakeClock clock;
  std::shared_ptr<FakeBind> inner = std::make_shared<FakeBind>();
  std::shared_ptr<Bind> bind = Bind::New(inner, clock);
  wg::ReceiveFunc recv;

  Fixture() {
    auto o = bind->Open(0);
    EXPECT_TRUE(o);
    recv = o->receivers.at(0);
  }
  ~Fixture() {
    bind->Stop();
    (void)bind->Close();
  }

  Result<void> Send(std::vector<Bytes>& batch, AddrPort to = kEdge) {
    std::vector<std::span<std::uint8_t>> spans(batch.begin(), batch.end());
    return bind->Send(wg::Buffers(spans), wg::Endpoint(to));
  }

  // Delivers one batch through the layer as the device would receive it.
  struct Got {
    std::vector<std::size_t> sizes;
    std::vector<AddrPort> from;
  };
  Got Receive(std::vector<std::pair<AddrPort, Bytes>> batch) {
    std::size_t n = batch.size();
    inner->Push(std::move(batch));
    std::vector<Bytes> store(n, Bytes(2048));
    std::vector<std::span<std::uint8_t>> spans(store.begin(), store.end());
    std::vector<std::size_t> sizes(n);
    std::vector<wg::Endpoint> eps(n);
    auto r = recv(wg::Buffers(spans), sizes, eps);
    EXPECT_TRUE(r);
    Got g{sizes, {}};
    for (auto& e : eps) g.from.push_back(e.Dst());
    return g;
  }

  // Lets the sender task reach its timer, then moves the clock.
  void Advance(Duration d) {
    (void)velmo::testing::WaitFor([&] { return bind->Queued() == 0 || clock.Sleepers() > 0; }, 60s, 1ms);
    clock.Advance(d);
  }
};

// Waits for want datagrams (a little longer, so that extra ones show).
std::vector<FakeBind::Sent> SentAfter(const FakeBind& b, std::size_t want) {
  b.WaitSent(want, 2s);
  std::this_thread::sleep_for(20ms);  // and nothing more arrives
  return b.SentSoFar();
}

TEST(Bind, CopiesSmallDataOnlyMarkedAndAfterTheDelay) {
  Fixture f;
  ASSERT_TRUE(f.bind->Configure(WithS4(8), Copies(5ms)));
  std::vector<Bytes> batch = {
      Data(8, 100, 1),     // copyable; its junk has bit 0 set, which originals clear
      Data(8, 32, 2),      // keepalive
      Data(8, 601, 3),     // over MaxSize
      Data(8, 33, 4),      // smallest copyable
      Data(8, 600, 5),     // largest copyable
  };
  ASSERT_TRUE(f.Send(batch));
  auto sent = f.inner->SentSoFar();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].bytes[0] & 1, 0);
  EXPECT_EQ(sent[1].bytes[0] & 1, 1);  // untouched
  EXPECT_EQ(sent[2].bytes[0] & 1, 1);
  EXPECT_EQ(sent[3].bytes[0] & 1, 0);

  f.Advance(4ms);
  EXPECT_EQ(SentAfter(*f.inner, 5).size(), 5u);
  f.Advance(1ms);
  sent = SentAfter(*f.inner, 8);
  ASSERT_EQ(sent.size(), 8u);
  std::uint64_t counters[] = {1, 4, 5};
  for (int i = 0; i < 3; ++i) {
    const auto& c = sent[5 + i];
    EXPECT_EQ(c.to.Dst(), kEdge);
    Bytes want = Data(8, c.bytes.size() - 8, counters[i]);  // junk bytes keep their bit 0 set
    EXPECT_EQ(c.bytes, want) << i;
  }
  EXPECT_EQ(f.bind->Stats().Copies, 3u);
}

TEST(Bind, PlainWireGuardCopiesAreExactAndDelayZeroIsAtOnce) {
  Fixture f;
  ASSERT_TRUE(f.bind->Configure(awg::Obfuscation{}, Copies(0ms)));
  std::vector<Bytes> batch = {Data(0, 80, 9), Data(0, 148, 0, 1) /* initiation */};
  Bytes orig = batch[0];
  ASSERT_TRUE(f.Send(batch));
  auto sent = SentAfter(*f.inner, 3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bytes, orig);
  EXPECT_EQ(sent[2].bytes, orig);
}

// The device's look into datagrams read ahead holds for the wrapped bind's:
// the layer hands them on as read.
TEST(Bind, TheDevicesLookAheadIsTheWrappedBinds) {
  Fixture f;
  int looks = 0;
  ASSERT_TRUE(f.bind->SetAhead({.max_size = 600, .light = [&](std::span<const std::uint8_t>, const wg::Endpoint&) {
                                  ++looks;
                                  return true;
                                }}));
  wg::Ahead a = f.inner->Ahead();
  EXPECT_EQ(a.max_size, 600u);
  ASSERT_TRUE(a.light);
  EXPECT_TRUE(a.light({}, wg::Endpoint()));
  EXPECT_EQ(looks, 1);
}

TEST(Bind, WithoutOptionsNothingIsCopiedButArrivalsCount) {
  Fixture f;
  // Before any configuration datagrams pass and nothing is observed.
  f.Receive({{kEdge, Data(8, 100, 1)}});
  ASSERT_TRUE(f.bind->Configure(WithS4(8), std::nullopt));
  std::vector<Bytes> batch = {Data(8, 100, 2)};
  ASSERT_TRUE(f.Send(batch));
  f.Advance(1s);
  auto sent = SentAfter(*f.inner, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes[0] & 1, 1);  // no mark touched

  Bytes copy = Data(8, 100, 20);  // marked (0xA5)
  Bytes orig = copy;
  Format::ClearMark(orig);
  f.Receive({{kEdge, orig}, {kEdge, copy}, {kEdge, Data(8, 100, 21)}, {kEdge, Data(8, 32, 22)}});
  f.clock.Advance(1s);
  auto s = f.bind->Stats();
  EXPECT_EQ(s.Pairs, 1u);
  EXPECT_EQ(s.Rescued, 1u);  // 21 came only as a copy
  EXPECT_EQ(s.Singles, 0u);
  EXPECT_EQ(s.Copies, 0u);
  EXPECT_NE(f.bind->LastDirect(), WallTime{});
}

TEST(Bind, BucketLimitsABatchToItsBurst) {
  Fixture f;
  ASSERT_TRUE(f.bind->Configure(WithS4(0), Copies(5ms)));
  std::vector<Bytes> batch;
  for (int i = 0; i < 150; ++i) batch.push_back(Data(0, 60, i));
  ASSERT_TRUE(f.Send(batch));
  EXPECT_EQ(f.inner->SentSoFar().size(), 150u);
  f.Advance(5ms);
  auto sent = SentAfter(*f.inner, 250);
  EXPECT_EQ(sent.size(), 250u);
  EXPECT_EQ(f.bind->Stats().Copies, 100u);
}

TEST(Bind, RelayCopiesGoAtOnceInOneBatch) {
  Fixture f;
  AddrPort mapped(IPAddr::V4(198, 51, 100, 7).Map(), 7000);
  ASSERT_TRUE(f.bind->Configure(WithS4(8), Copies(5ms, mapped)));
  std::vector<Bytes> batch = {Data(8, 100, 1), Data(8, 32, 2), Data(8, 200, 3)};
  ASSERT_TRUE(f.Send(batch));
  auto sent = f.inner->SentSoFar();
  ASSERT_EQ(sent.size(), 5u);
  for (int i : {3, 4}) {
    EXPECT_EQ(sent[i].to.Dst(), kRelay);
    EXPECT_EQ(sent[i].batch, 1u);
    EXPECT_EQ(sent[i].bytes[0] & 1, 1);
  }
  EXPECT_EQ(f.bind->Stats().RelayCopies, 2u);
  f.Advance(5ms);
  sent = SentAfter(*f.inner, 7);
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[5].to.Dst(), kEdge);
  EXPECT_EQ(f.bind->Stats().Copies, 2u);

  // A failed relay batch is not counted.
  f.inner->FailSends(true);
  EXPECT_FALSE(f.Send(batch));
  f.inner->FailSends(false);
  EXPECT_EQ(f.bind->Stats().RelayCopies, 2u);
}

TEST(Bind, RelayArrivalsAreMappedToTheEdge) {
  Fixture f;
  awg::Obfuscation o = WithS4(8);
  o.s1 = 12;
  o.s2 = 20;
  ASSERT_TRUE(f.bind->Configure(o, Copies(5ms, AddrPort(kRelay.Addr().Map(), kRelay.Port()))));
  Handshake hs = RealHandshake(o);
  // No direct endpoint yet: the relay's datagram is dropped and is no direct
  // arrival.
  auto g = f.Receive({{kRelay, Data(8, 100, 1)}});
  EXPECT_EQ(g.sizes[0], 0u);
  EXPECT_EQ(f.bind->LastDirect(), WallTime{});

  std::vector<Bytes> out = {Data(8, 100, 100)};
  ASSERT_TRUE(f.Send(out));
  AddrPort other_port(kRelay.Addr(), 7001);
  g = f.Receive({
      {kRelay, Data(8, 100, 2)},               // relayed copy: mapped, observed
      {kRelay, Data(8, 32, 3)},                // keepalive: mapped, not observed
      {kRelay, hs.initiation},                 // handshakes: dropped
      {kRelay, hs.response},
      {other_port, Data(8, 100, 4)},           // another port is not the relay
  });
  EXPECT_EQ(g.sizes[0], 108u);
  EXPECT_EQ(g.from[0], kEdge);
  EXPECT_EQ(g.sizes[1], 40u);
  EXPECT_EQ(g.from[1], kEdge);
  EXPECT_EQ(g.sizes[2], 0u);
  EXPECT_EQ(g.sizes[3], 0u);
  EXPECT_EQ(g.from[4], other_port);
  EXPECT_NE(f.bind->LastDirect(), WallTime{});

  f.clock.Advance(2s);
  auto s = f.bind->Stats();
  EXPECT_EQ(s.Rescued, 2u);  // 2 through the relay, 4 marked directly
  EXPECT_EQ(s.RelayFirst, 1u);
  EXPECT_EQ(s.RelayOnly, 1u);
}

TEST(Bind, ErrorsKeepStateAndMakeNoCopies) {
  Fixture f;
  ASSERT_TRUE(f.bind->Configure(WithS4(8), Copies(0ms)));
  // Settings that do not convert never reach the layer.
  awg::Params bad;
  bad.S4 = 8;
  bad.H1 = "5";
  bad.H2 = "6";
  bad.H3 = "7";
  bad.H4 = "x";
  EXPECT_FALSE(awg::ObfuscationOf(bad));

  f.inner->FailSends(true);
  std::vector<Bytes> batch = {Data(8, 100, 1)};
  EXPECT_FALSE(f.Send(batch));
  f.inner->FailSends(false);
  EXPECT_TRUE(f.inner->SentSoFar().empty());
  EXPECT_EQ(f.bind->Queued(), 0u);

  // The earlier configuration (copies at once) is still in force.
  ASSERT_TRUE(f.Send(batch));
  EXPECT_EQ(SentAfter(*f.inner, 2).size(), 2u);
}

TEST(Bind, StopDropsQueuedCopies) {
  Fixture f;
  ASSERT_TRUE(f.bind->Configure(WithS4(0), Copies(1s)));
  std::vector<Bytes> batch = {Data(0, 100, 1), Data(0, 100, 2)};
  ASSERT_TRUE(f.Send(batch));
  f.Advance(0ms);
  f.bind->Stop();
  f.bind->Stop();
  f.clock.Advance(2s);
  EXPECT_EQ(SentAfter(*f.inner, 2).size(), 2u);
  EXPECT_EQ(f.bind->Stats().Copies, 0u);
  // Sends still pass after the sender ended.
  ASSERT_TRUE(f.Send(batch));
  EXPECT_EQ(f.inner->SentSoFar().size(), 4u);
}

}  // namespace
}  // namespace velmo::antiloss
