#include "wg/device.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "wg/bind/mem.h"
#include "wg/protocol/keys.h"
#include "wg/tun/mem.h"
#include "wg/control/uapi.h"
#include "testing/wait.h"

namespace velmo::wg {
namespace {

using namespace std::chrono_literals;

// The configuration text as the control socket applies and prints it.
Result<void> IpcSet(Device& d, std::string_view text) {
  auto v = d.View();
  if (!v) return Fail(v.error());
  auto c = ParseSet(text, v->obfuscation);
  if (!c) return Fail(c.error());
  return d.Apply(*c);
}
Result<std::string> IpcGet(Device& d) {
  auto v = d.View();
  if (!v) return Fail(v.error());
  return FormatGet(*v);
}

// A minimal IPv4 packet from src to dst (10.9.0.x) with a payload byte.
std::vector<std::uint8_t> Packet(std::uint8_t src, std::uint8_t dst, std::uint8_t mark) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[8] = 64;
  p[9] = 17;
  p[12] = 10, p[13] = 9, p[14] = 0, p[15] = src;
  p[16] = 10, p[17] = 9, p[18] = 0, p[19] = dst;
  p[27] = mark;
  return p;
}

struct Side {
  Key priv = GeneratePrivateKey();
  std::string pub = KeyToHex(PublicKeyOf(priv));
  std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
  std::unique_ptr<Device> dev;
};

struct Pair {
  std::shared_ptr<MemNet> net = MemNet::New();
  Side a, b;
  explicit Pair(MemTun::Options b_tun = {}) {
    b.tun = std::make_shared<MemTun>(b_tun);
    a.dev = std::make_unique<Device>(a.tun, net->NewBind(IPAddr::V4(10, 0, 0, 1)), DeviceLogger{});
    b.dev = std::make_unique<Device>(b.tun, net->NewBind(IPAddr::V4(10, 0, 0, 2)), DeviceLogger{});
  }
  std::string TextA(bool replace = false) const {
    return Cat("private_key=", KeyToHex(a.priv), "\nlisten_port=1000\n", replace ? "replace_peers=true\n" : "",
               "public_key=", b.pub, "\nendpoint=10.0.0.2:2000\nallowed_ip=10.9.0.2/32\n");
  }
  std::string TextB() const {
    return Cat("private_key=", KeyToHex(b.priv), "\nlisten_port=2000\npublic_key=", a.pub, "\nallowed_ip=10.9.0.1/32\n");
  }
};

std::uint64_t Num(const std::string& get, const std::string& key) {
  std::size_t at = get.find("\n" + key + "=");
  if (at == std::string::npos) return 0;
  return ParseUint(get.substr(at + key.size() + 2, get.find('\n', at + 1) - at - key.size() - 2)).value_or(0);
}

TEST(Device, CarriesPacketsBothWaysAndCountsOverItsLifetime) {
  Pair p;
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA()));
  ASSERT_TRUE(IpcSet(*p.b.dev, p.TextB()));
  ASSERT_TRUE(p.a.dev->Up());
  ASSERT_TRUE(p.b.dev->Up());

  p.a.tun->Inject(Packet(1, 2, 0xa1));  // waits for the handshake, then goes
  ASSERT_TRUE(p.b.tun->WaitWritten(1, 10s));
  EXPECT_EQ(p.b.tun->Written()[0], Packet(1, 2, 0xa1));
  p.b.tun->Inject(Packet(2, 1, 0xb1));
  ASSERT_TRUE(p.a.tun->WaitWritten(1, 10s));
  EXPECT_EQ(p.a.tun->Written()[0], Packet(2, 1, 0xb1));

  // A source outside the peer's allowed prefixes is not written.
  p.b.tun->Inject(Packet(7, 1, 0xb2));
  p.b.tun->Inject(Packet(2, 1, 0xb3));
  ASSERT_TRUE(p.a.tun->WaitWritten(2, 10s));
  EXPECT_EQ(p.a.tun->Written().back(), Packet(2, 1, 0xb3));
  EXPECT_EQ(p.a.tun->Written().size(), 2u);

  auto g1 = IpcGet(*p.a.dev);
  ASSERT_TRUE(g1);
  std::uint64_t rx = Num(*g1, "rx_bytes"), tx = Num(*g1, "tx_bytes");
  EXPECT_GT(rx, 0u);
  EXPECT_GT(tx, 0u);
  EXPECT_GT(Num(*g1, "last_handshake_time_sec"), 0u);
  EXPECT_NE(g1->find("endpoint=10.0.0.2:2000\n"), std::string::npos);

  // Replacing the peers with the same peer (and the same private key) keeps
  // its counts and its session: the next packet goes at once, without a
  // handshake of its own.
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA(true)));
  auto g2 = IpcGet(*p.a.dev);
  EXPECT_GE(Num(*g2, "rx_bytes"), rx);
  EXPECT_GE(Num(*g2, "tx_bytes"), tx);
  std::uint64_t delivered = p.net->Delivered();
  p.a.tun->Inject(Packet(1, 2, 0xa3));
  ASSERT_TRUE(p.b.tun->WaitWritten(2, 10s));
  EXPECT_EQ(p.net->Delivered(), delivered + 1);
  // Removing it and adding it again keeps the counts too.
  ASSERT_TRUE(IpcSet(*p.a.dev, Cat("public_key=", p.b.pub, "\nremove=true\n")));
  EXPECT_EQ(IpcGet(*p.a.dev)->find("public_key="), std::string::npos);
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA()));
  auto g3 = IpcGet(*p.a.dev);
  EXPECT_GE(Num(*g3, "rx_bytes"), rx);
  EXPECT_GE(Num(*g3, "tx_bytes"), tx);

  // And traffic still flows after all that. (The new handshake's timestamp
  // must be newer than the last one b took, which is coarse by design.)
  std::this_thread::sleep_for(50ms);
  p.a.tun->Inject(Packet(1, 2, 0xa2));
  ASSERT_TRUE(p.b.tun->WaitWritten(3, 10s));
  EXPECT_EQ(p.b.tun->Written().back(), Packet(1, 2, 0xa2));
  EXPECT_GT(Num(*IpcGet(*p.a.dev), "tx_bytes"), tx);
}

// Each crafted datagram or packet raises exactly its reason's counter.
// Small packets may overtake large ones of other flows, never of their own:
// a flow that mixes sizes arrives in the order it was sent.
TEST(Device, KeepsTheOrderWithinEachFlowWhileSmallPacketsHurry) {
  Pair p;
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA()));
  ASSERT_TRUE(IpcSet(*p.b.dev, p.TextB()));
  ASSERT_TRUE(p.a.dev->Up());
  ASSERT_TRUE(p.b.dev->Up());
  p.a.tun->Inject(Packet(1, 2, 0));
  ASSERT_TRUE(p.b.tun->WaitWritten(1, 10s));

  // UDP from port `port` with a sequence number, `size` bytes in all.
  auto flow = [](std::uint8_t port, std::uint16_t seq, std::size_t size) {
    auto pkt = Packet(1, 2, 0);
    pkt.resize(size);
    pkt[2] = static_cast<std::uint8_t>(size >> 8), pkt[3] = static_cast<std::uint8_t>(size);
    pkt[20] = port;
    pkt[24] = static_cast<std::uint8_t>(seq >> 8), pkt[25] = static_cast<std::uint8_t>(seq);
    return pkt;
  };
  constexpr std::uint16_t kBatches = 200;
  std::uint16_t mixed = 0, game = 0;
  for (std::uint16_t i = 0; i < kBatches; ++i) {
    std::vector<std::vector<std::uint8_t>> batch;
    for (int k = 0; k < 3; ++k) batch.push_back(flow(1, mixed++, 1200));
    batch.push_back(flow(1, mixed++, 60));  // small, behind its own flow's large ones
    batch.push_back(flow(2, game++, 60));
    p.a.tun->InjectBatch(std::move(batch));
  }
  // A large packet may be dropped while the lanes are full (and counted);
  // every small one arrives.
  auto dropped = [&] {
    return p.a.dev->View()->drops[DropReason::Congested] + p.b.dev->View()->drops[DropReason::Congested];
  };
  std::size_t want = 1u + mixed + game;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       p.b.tun->Written().size() + dropped() < want && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(p.b.tun->Written().size() + dropped(), want);
  std::map<std::uint8_t, std::vector<std::uint16_t>> seen;
  for (auto& w : p.b.tun->Written())
    if (w.size() >= 26 && w[20] != 0) seen[w[20]].push_back(static_cast<std::uint16_t>(w[24] << 8 | w[25]));
  ASSERT_EQ(seen[2].size(), game);
  for (std::uint16_t i = 0; i < game; ++i) ASSERT_EQ(seen[2][i], i) << "flow 2";
  // The mixed flow: in order, with each small packet (every fourth) there.
  std::size_t small = 0;
  for (std::size_t i = 0; i < seen[1].size(); ++i) {
    if (i > 0) {
      ASSERT_LT(seen[1][i - 1], seen[1][i]) << "flow 1";
    }
    if (seen[1][i] % 4 == 3) ++small;
  }
  EXPECT_EQ(small, mixed / 4u);
}

// On a TUN device with queues, a light flow's packets are written through
// the light queue (so that the system hands the flow's outgoing packets to
// it), and what that queue yields is read and sent; a connection that sends
// large packets out is kept to queue 0 both ways, as is a large packet.
TEST(Device, LightFlowsGoThroughTheLightQueue) {
  Pair p(MemTun::Options{.queues = 2});
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA()));
  ASSERT_TRUE(IpcSet(*p.b.dev, p.TextB()));
  ASSERT_TRUE(p.a.dev->Up());
  ASSERT_TRUE(p.b.dev->Up());
  // UDP of 10.9.0.src:sport to 10.9.0.dst:dport, size bytes in all.
  auto udp = [](std::uint8_t src, std::uint8_t sport, std::uint8_t dst, std::uint8_t dport, std::size_t size) {
    auto pkt = Packet(src, dst, 0);
    pkt.resize(size);
    pkt[2] = static_cast<std::uint8_t>(size >> 8), pkt[3] = static_cast<std::uint8_t>(size);
    pkt[21] = sport, pkt[23] = dport;
    return pkt;
  };
  auto queue_of_last = [&] { return p.b.tun->WrittenQueues().back(); };

  p.a.tun->Inject(udp(1, 40, 2, 50, 60));
  ASSERT_TRUE(p.b.tun->WaitWritten(1, 10s));
  EXPECT_EQ(queue_of_last(), 1u);
  p.b.tun->InjectQueue(1, udp(2, 50, 1, 40, 60));
  ASSERT_TRUE(p.a.tun->WaitWritten(1, 10s));
  EXPECT_EQ(p.a.tun->Written().back(), udp(2, 50, 1, 40, 60));
  p.a.tun->Inject(udp(1, 41, 2, 51, 1000));
  ASSERT_TRUE(p.b.tun->WaitWritten(2, 10s));
  EXPECT_EQ(queue_of_last(), 0u);

  // A large packet out of b makes the connection bulk for a while (the
  // device's memory of it, 100 ms): a packet in that comes later than that
  // proves nothing, so the round is tried again.
  std::size_t in = 2, out = 1;
  bool told = false;
  for (int round = 0; round < 20 && !told; ++round) {
    auto start = std::chrono::steady_clock::now();
    p.b.tun->Inject(udp(2, 50, 1, 40, 1000));
    ASSERT_TRUE(p.a.tun->WaitWritten(++out, 10s));
    p.a.tun->Inject(udp(1, 40, 2, 50, 60));
    ASSERT_TRUE(p.b.tun->WaitWritten(++in, 10s));
    if (std::chrono::steady_clock::now() - start > 80ms) continue;
    EXPECT_EQ(queue_of_last(), 0u);
    told = true;
  }
  if (!told) GTEST_SKIP() << "every round took longer than the device remembers bulk";
}

// While the sending side is stuck behind bulk (every batch of the lane in
// flight), a small packet of another flow still goes at once: the reader
// spills, drops the large packets it read meanwhile and counts them.
TEST(Device, SmallPacketsGoWhileBulkFillsTheLane) {
  Pair p;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  p.net->SetFilter([&](const AddrPort& from, const AddrPort&, std::vector<std::uint8_t>& d) {
    if (from.Addr() == IPAddr::V4(10, 0, 0, 1) && d.size() > 600) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, 60s, [&] { return release; });
    }
    return true;
  });
  auto unblock = [&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  };
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA()));
  ASSERT_TRUE(IpcSet(*p.b.dev, p.TextB()));
  ASSERT_TRUE(p.a.dev->Up());
  ASSERT_TRUE(p.b.dev->Up());
  p.a.tun->Inject(Packet(1, 2, 0));
  ASSERT_TRUE(p.b.tun->WaitWritten(1, 10s));

  auto udp = [](std::uint8_t port, std::size_t size, std::uint8_t mark) {
    auto pkt = Packet(1, 2, mark);
    pkt.resize(size);
    pkt[2] = static_cast<std::uint8_t>(size >> 8), pkt[3] = static_cast<std::uint8_t>(size);
    pkt[20] = port;
    return pkt;
  };
  constexpr std::size_t kBulk = 20 * 8;  // in batches of 8: more than the lane holds
  for (std::size_t i = 0; i < kBulk / 8; ++i) p.a.tun->InjectBatch(std::vector(8, udp(1, 1200, 0)));
  p.a.tun->Inject(udp(2, 60, 0x77));
  bool went = p.b.tun->WaitWritten(2, 20s);
  unblock();
  ASSERT_TRUE(went) << "the small packet waited behind the bulk";
  EXPECT_EQ(p.b.tun->Written()[1], udp(2, 60, 0x77));

  // Every large packet is either written or counted: by the sending side's
  // spill, or by the receiving side's, when the burst let go at once finds
  // its lanes full too (a slow machine, the sanitizers).
  std::size_t large = 0, dropped = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    large = p.b.tun->Written().size() - 2;
    dropped = p.a.dev->View()->drops[DropReason::Congested] + p.b.dev->View()->drops[DropReason::Congested];
    if (large + dropped == kBulk) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(large + dropped, kBulk);
  EXPECT_GT(p.a.dev->View()->drops[DropReason::Congested], 0u);
}

TEST(Device, CountsEachDropByItsReason) {
  Pair p;
  std::mutex mu;
  std::vector<std::uint8_t> data;  // the last transport message carrying data from b to a
  p.net->SetFilter([&](const AddrPort& from, const AddrPort&, std::vector<std::uint8_t>& d) {
    if (from.Addr() == IPAddr::V4(10, 0, 0, 2) && d.size() > 32 && d[0] == 4) {
      std::lock_guard lk(mu);
      data = d;
    }
    return true;
  });
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA()));
  ASSERT_TRUE(IpcSet(*p.b.dev, p.TextB()));
  ASSERT_TRUE(p.a.dev->Up());
  ASSERT_TRUE(p.b.dev->Up());
  p.a.tun->Inject(Packet(1, 2, 0xa1));
  ASSERT_TRUE(p.b.tun->WaitWritten(1, 10s));
  p.b.tun->Inject(Packet(2, 1, 0xb1));
  ASSERT_TRUE(p.a.tun->WaitWritten(1, 10s));

  auto x = p.net->NewBind(IPAddr::V4(10, 0, 0, 3));
  ASSERT_TRUE(x->Open(0));
  auto toA = [&](std::vector<std::uint8_t> d) {
    std::span<std::uint8_t> one[1] = {d};
    ASSERT_TRUE(x->Send(one, Endpoint(AddrPort(IPAddr::V4(10, 0, 0, 1), 1000))));
  };
  auto captured = [&] {
    std::lock_guard lk(mu);
    return data;
  };
  ASSERT_FALSE(captured().empty());

  struct Case {
    const char* name;
    std::function<void()> act;
    DropReason reason;
  };
  std::vector<std::uint8_t> bad_total = Packet(2, 1, 0xb4);
  bad_total[3] = 200;  // says it is longer than it is
  const std::vector<Case> cases = {
      {"too short", [&] { toA({4, 0, 0, 0, 1, 2}); }, DropReason::TooShort},
      {"unknown type", [&] { toA(std::vector<std::uint8_t>(60, 9)); }, DropReason::UnknownType},
      {"initiation with a bad MAC", [&] {
         std::vector<std::uint8_t> d(148, 0x5a);
         d[0] = 1, d[1] = d[2] = d[3] = 0;
         toA(d);
       }, DropReason::Handshake},
      {"unknown receiver index", [&] {
         auto d = captured();
         d[4] ^= 0xff, d[5] ^= 0xff;
         toA(d);
       }, DropReason::NoKeypair},
      {"forged tag", [&] {
         auto d = captured();
         d.back() ^= 1;
         toA(d);
       }, DropReason::Authentication},
      {"replayed", [&] { toA(captured()); }, DropReason::Replayed},
      {"inner packet shorter than its header says", [&] { p.b.tun->Inject(bad_total); },
       DropReason::BadInnerPacket},
      {"inner source outside the peer's prefixes", [&] { p.b.tun->Inject(Packet(7, 1, 0xb2)); },
       DropReason::SourceNotAllowed},
      {"not an IP packet", [&] { p.a.tun->Inject({0x10, 1, 2, 3}); }, DropReason::BadPacket},
      {"no peer for the destination", [&] { p.a.tun->Inject(Packet(1, 99, 0xa2)); }, DropReason::NoPeer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DropCounts before = p.a.dev->View()->drops;
    c.act();
    DropCounts want = before;
    ++want.n[std::size_t(c.reason)];
    DropCounts got;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      got = p.a.dev->View()->drops;
      if (got[c.reason] > before[c.reason]) break;
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);  // room for a wrong second count to show
    got = p.a.dev->View()->drops;
    EXPECT_EQ(got, want) << DropReasonName(c.reason);
  }
}

// A peer's queue gives way to newer packets while no handshake completes,
// and every packet it lets go is counted.
TEST(Device, CountsPacketsTheQueueLetsGo) {
  Pair p;
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA()));  // b never answers
  ASSERT_TRUE(p.a.dev->Up());
  for (int i = 0; i < 70; ++i) p.a.tun->Inject(Packet(1, 2, std::uint8_t(i)));
  DropCounts want;
  want.n[std::size_t(DropReason::QueueFull)] = 70 - 64;
  DropCounts got;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    got = p.a.dev->View()->drops;
    if (got == want) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, want);
}

TEST(Device, TypedChangeIsWholeAndReplacesTheObfuscation) {
  Pair p;
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA()));
  Obfuscation first;
  ASSERT_TRUE(first.Set("jc", "3"));
  ASSERT_TRUE(first.Set("jmin", "10"));
  ASSERT_TRUE(first.Set("jmax", "20"));
  ASSERT_TRUE(first.Set("i1", "<b 0xc0ffee><r 4>"));
  DeviceChange c;
  c.obfuscation = first;
  ASSERT_TRUE(p.a.dev->Apply(c));
  auto before = p.a.dev->View();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->obfuscation, first);

  // A zero peer key at the end: neither the obfuscation nor the peers change.
  DeviceChange bad;
  bad.obfuscation = Obfuscation{};
  bad.replace_peers = true;
  bad.peers.push_back(PeerChange{});
  auto r = p.a.dev->Apply(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Invalid);
  auto after = p.a.dev->View();
  EXPECT_EQ(after->obfuscation, first);
  ASSERT_EQ(after->peers.size(), 1u);
  EXPECT_EQ(IpcGet(*p.a.dev).value(), FormatGet(*before));

  // An invalid obfuscation is refused whole as well.
  DeviceChange overlap;
  overlap.obfuscation = Obfuscation{};
  overlap.obfuscation->h2 = {1, 1};
  EXPECT_EQ(p.a.dev->Apply(overlap).error().Code(), Errc::Invalid);

  // Another obfuscation replaces all of the first: no junk, no template.
  Obfuscation second;
  ASSERT_TRUE(second.Set("s4", "8"));
  c.obfuscation = second;
  ASSERT_TRUE(p.a.dev->Apply(c));
  EXPECT_EQ(p.a.dev->View()->obfuscation, second);
  EXPECT_EQ(p.a.dev->View()->obfuscation.jc, 0u);
  EXPECT_TRUE(p.a.dev->View()->obfuscation.i[0].Empty());
}

TEST(Device, ConfigurationIsAppliedAllOrNothing) {
  Pair p;
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA()));
  ASSERT_TRUE(p.a.dev->Up());
  auto before = IpcGet(*p.a.dev);
  ASSERT_TRUE(before);
  EXPECT_EQ(Num(*before, "listen_port"), 1000u);

  Key other = GeneratePrivateKey();
  std::string other_hex = KeyToHex(other);
  std::string stranger = KeyToHex(PublicKeyOf(GeneratePrivateKey()));

  // A bad line at the end: nothing of what stands before it is applied.
  auto bad = IpcSet(*p.a.dev, Cat("private_key=", other_hex, "\nlisten_port=1001\npublic_key=", stranger,
                                 "\nallowed_ip=10.9.0.3/32\npersistent_keepalive_interval=x\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Code(), Errc::Invalid);
  EXPECT_EQ(bad.error().Text().rfind("line 5: ", 0), 0u) << bad.error().Text();
  EXPECT_EQ(bad.error().Text().find(other_hex), std::string::npos);
  EXPECT_EQ(*IpcGet(*p.a.dev), *before);

  // A port that cannot be had: the rest is not applied either.
  auto holder = p.net->NewBind(IPAddr::V4(10, 0, 0, 1));
  ASSERT_TRUE(holder->Open(3000));
  auto taken = IpcSet(*p.a.dev, Cat("private_key=", other_hex, "\nlisten_port=3000\npublic_key=", stranger, "\n"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Code(), Errc::Exists);
  EXPECT_EQ(*IpcGet(*p.a.dev), *before);

  // The device still listens on its old port: b reaches it.
  ASSERT_TRUE(IpcSet(*p.b.dev, Cat(p.TextB(), "endpoint=10.0.0.1:1000\n")));
  ASSERT_TRUE(p.b.dev->Up());
  p.b.tun->Inject(Packet(2, 1, 0xb1));
  ASSERT_TRUE(p.a.tun->WaitWritten(1, 10s));

  p.a.dev->Close();
  p.a.dev->Close();
  EXPECT_EQ(IpcSet(*p.a.dev, "listen_port=5\n").error().Code(), Errc::Closed);
  EXPECT_FALSE(p.a.dev->Running());
}

TEST(Device, SkipsEmptyDatagramsAndFollowsTheLinkState) {
  Pair p;
  ASSERT_TRUE(IpcSet(*p.a.dev, p.TextA()));
  ASSERT_TRUE(IpcSet(*p.b.dev, Cat(p.TextB(), "endpoint=10.0.0.1:1000\n")));
  // MemTun reports its link up at registration: both come up on their own.
  (void)velmo::testing::WaitFor([&] { return p.a.dev->IsUp() && p.b.dev->IsUp(); }, 60s, 10ms);
  ASSERT_TRUE(p.a.dev->IsUp() && p.b.dev->IsUp());
  // An empty datagram is skipped.
  auto empty = p.net->NewBind(IPAddr::V4(10, 0, 0, 9));
  ASSERT_TRUE(empty->Open(0));
  std::vector<std::uint8_t> none;
  std::vector<std::span<std::uint8_t>> batch = {std::span<std::uint8_t>(none)};
  ASSERT_TRUE(empty->Send(Buffers(batch), Endpoint(AddrPort(IPAddr::V4(10, 0, 0, 1), 1000))));

  p.a.tun->Inject(Packet(1, 2, 0xa1));
  ASSERT_TRUE(p.b.tun->WaitWritten(1, 10s));

  // Link down: the bind closes, packets are dropped; up again: they flow.
  p.b.tun->Report(TunEvent{TunEvent::Down, 1420});
  (void)velmo::testing::WaitFor([&] { return !p.b.dev->IsUp(); }, 60s, 10ms);
  ASSERT_FALSE(p.b.dev->IsUp());
  p.a.tun->Inject(Packet(1, 2, 0xa2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.b.tun->Written().size(), 1u);
  p.b.tun->Report(TunEvent{TunEvent::Up, 1420});
  (void)velmo::testing::WaitFor([&] { return p.b.dev->IsUp(); }, 60s, 10ms);
  p.a.tun->Inject(Packet(1, 2, 0xa3));
  ASSERT_TRUE(p.b.tun->WaitWritten(2, 10s));
  EXPECT_EQ(p.b.tun->Written().back(), Packet(1, 2, 0xa3));
  EXPECT_TRUE(p.a.dev->Running());
}

}  // namespace
}  // namespace velmo::wg
