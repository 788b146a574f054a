#include "wg/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/strings.h"

#include "base/clock.h"
#include "wg/crypto/crypto.h"

namespace velmo::wg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An IPv4 packet from src to dst with n payload bytes (the checksum is left
// zero; the core does not look at it).
Bytes Ip4(const char* src, const char* dst, std::size_t n, std::uint8_t fill = 0xab) {
  Bytes p(20 + n, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>((20 + n) >> 8);
  p[3] = static_cast<std::uint8_t>(20 + n);
  std::fill(p.begin() + 4, p.begin() + 12, 0);
  auto s = IPAddr::Parse(src).value(), d = IPAddr::Parse(dst).value();
  std::copy_n(s.Bytes(), 4, p.begin() + 12);
  std::copy_n(d.Bytes(), 4, p.begin() + 16);
  return p;
}

Bytes Ip6(const char* src, const char* dst, std::size_t n) {
  Bytes p(40 + n, 0xcd);
  p[0] = 0x60;
  std::fill(p.begin() + 1, p.begin() + 8, 0);
  p[4] = static_cast<std::uint8_t>(n >> 8);
  p[5] = static_cast<std::uint8_t>(n);
  auto s = IPAddr::Parse(src).value(), d = IPAddr::Parse(dst).value();
  std::copy_n(s.Bytes(), 16, p.begin() + 8);
  std::copy_n(d.Bytes(), 16, p.begin() + 24);
  return p;
}

std::uint32_t TypeOf(const Bytes& d, std::size_t prefix) {
  return std::uint32_t(d[prefix]) | std::uint32_t(d[prefix + 1]) << 8 | std::uint32_t(d[prefix + 2]) << 16 |
         std::uint32_t(d[prefix + 3]) << 24;
}

struct Sent {
  AddrPort from, to;
  Bytes bytes;
};

// One end of a tunnel: a Core with its own address, the packets it wrote to
// its TUN device and the datagrams it wants sent.
struct Node {
  Node(const char* addr, const Clock& clock, CoreOptions opts = {}) : ep(AddrPort::Parse(addr).value()) {
    opts.wall = &clock;
    core = std::make_unique<Core>(opts);
    priv = GeneratePrivateKey();
    core->SetPrivateKey(priv);
    pub = PublicKeyOf(priv);
  }
  AddrPort ep;
  Key priv{}, pub{};
  std::unique_ptr<Core> core;
  std::vector<Bytes> tun;  // packets written to the TUN device
  std::deque<Sent> wire;   // datagrams sent, oldest first

  void Take(Output& out) {
    for (const auto& d : out) wire.push_back({ep, d.to, d.bytes});
    out.Clear();
  }
  // A packet from the TUN device.
  Core::Step Send(const Bytes& packet, MonoTime now) {
    Bytes buf(kHeadroom + packet.size() + kTailroom + 16);
    std::copy(packet.begin(), packet.end(), buf.begin() + kHeadroom);
    Output out;
    Core::Step st = core->OnPacket(buf, kHeadroom, packet.size(), now, out);
    Take(out);
    if (st.verdict == Core::Verdict::Send) {
      wire.push_back({ep, st.to, Bytes(buf.begin() + st.start, buf.begin() + st.start + st.size)});
    }
    return st;
  }
  Core::Step Receive(Bytes d, const AddrPort& from, MonoTime now) {
    Output out;
    Core::Step st = core->OnDatagram(d, from, now, out);
    Take(out);
    if (st.verdict == Core::Verdict::Packet) tun.emplace_back(d.begin() + st.start, d.begin() + st.start + st.size);
    return st;
  }
  void Tick(MonoTime now) {
    Output out;
    core->OnTimer(now, out);
    Take(out);
  }
};

// Two nodes that know each other, as a client (a) with an endpoint for the
// server (b) and a server that learns the client's endpoint.
struct Pair {
  explicit Pair(CoreOptions ao = {}, CoreOptions bo = {})
      : a("192.0.2.1:40000", clock, ao), b("198.51.100.7:51820", clock, bo) {}
  FakeClock clock;
  Node a, b;
  PeerId a_peer = kNoPeer, b_peer = kNoPeer;
  std::size_t delivered = 0;

  void Configure(Duration keepalive = 0s) {
    PeerConfig pa;
    pa.public_key = b.pub;
    pa.endpoint = b.ep;
    pa.persistent_keepalive = keepalive;
    pa.allowed_ips = {Prefix::Parse("10.0.0.0/8").value(), Prefix::Parse("fd00::/64").value()};
    a_peer = a.core->UpsertPeer(pa).value();
    PeerConfig pb;
    pb.public_key = a.pub;
    pb.allowed_ips = {Prefix::Parse("172.16.0.2/32").value(), Prefix::Parse("fd00:1::2/128").value()};
    b_peer = b.core->UpsertPeer(pb).value();
  }
  MonoTime Now() const { return clock.Now(); }
  Node& NodeAt(const AddrPort& ep) { return ep == a.ep ? a : b; }
  // Delivers everything on the wire (and what it causes) in order.
  void Pump(std::size_t limit = 1000) {
    for (std::size_t n = 0; n < limit; ++n) {
      Node* src = !a.wire.empty() ? &a : !b.wire.empty() ? &b : nullptr;
      if (!src) return;
      Sent s = std::move(src->wire.front());
      src->wire.pop_front();
      ++delivered;
      Node& dst = s.to == a.ep ? a : b;
      dst.Receive(std::move(s.bytes), s.from, Now());
    }
  }
  void Handshake() {
    Output out;
    a.core->Initiate(a_peer, Now(), out);
    a.Take(out);
    Pump();
  }
  void Advance(Duration d) { clock.Advance(d); }
  void TickBoth() {
    a.Tick(Now());
    b.Tick(Now());
  }
};

TEST(Core, HandshakeAndDataBothWaysArePlainWireGuard) {
  Pair t;
  t.Configure();
  Bytes out_pkt = Ip4("172.16.0.2", "10.1.2.3", 37);
  // No session: the packet waits and an initiation goes out.
  auto st = t.a.Send(out_pkt, t.Now());
  EXPECT_EQ(st.verdict, Core::Verdict::Queued);
  ASSERT_EQ(t.a.wire.size(), 1u);
  EXPECT_EQ(t.a.wire[0].bytes.size(), 148u);
  EXPECT_EQ(TypeOf(t.a.wire[0].bytes, 0), 1u);
  EXPECT_EQ(t.a.wire[0].to, t.b.ep);

  // The server answers with a 92-byte response of type 2 to the source.
  Sent init = t.a.wire.front();
  t.a.wire.pop_front();
  auto r = t.b.Receive(init.bytes, t.a.ep, t.Now());
  EXPECT_EQ(r.verdict, Core::Verdict::Control);
  EXPECT_TRUE(r.authenticated);
  EXPECT_TRUE(r.roamed);  // the server had no endpoint yet
  ASSERT_EQ(t.b.wire.size(), 1u);
  EXPECT_EQ(t.b.wire[0].bytes.size(), 92u);
  EXPECT_EQ(TypeOf(t.b.wire[0].bytes, 0), 2u);
  EXPECT_EQ(t.b.wire[0].to, t.a.ep);

  // The response releases the queued packet: type 4, header 16, payload
  // padded to 64 (57 rounded up), tag 16.
  Sent resp = t.b.wire.front();
  t.b.wire.pop_front();
  t.a.Receive(resp.bytes, t.b.ep, t.Now());
  ASSERT_EQ(t.a.wire.size(), 1u);
  EXPECT_EQ(TypeOf(t.a.wire[0].bytes, 0), 4u);
  EXPECT_EQ(t.a.wire[0].bytes.size(), 16u + 64 + 16);
  t.Pump();
  ASSERT_EQ(t.b.tun.size(), 1u);
  EXPECT_EQ(t.b.tun[0], out_pkt);  // padding removed

  // And back, in place with the session now confirmed.
  Bytes back = Ip4("10.1.2.3", "172.16.0.2", 1000);
  st = t.b.Send(back, t.Now());
  EXPECT_EQ(st.verdict, Core::Verdict::Send);
  EXPECT_EQ(st.to, t.a.ep);
  EXPECT_EQ(st.size, 16u + 1024 + 16);
  t.Pump();
  ASSERT_EQ(t.a.tun.size(), 1u);
  EXPECT_EQ(t.a.tun[0], back);

  // IPv6 both ways too.
  Bytes v6 = Ip6("fd00:1::2", "fd00::99", 8);
  EXPECT_EQ(t.a.Send(v6, t.Now()).verdict, Core::Verdict::Send);
  t.Pump();
  ASSERT_EQ(t.b.tun.size(), 2u);
  EXPECT_EQ(t.b.tun[1], v6);

  auto pa = t.a.core->Peers();
  ASSERT_EQ(pa.size(), 1u);
  EXPECT_NE(pa[0].last_handshake, WallTime{});
  EXPECT_EQ(pa[0].last_handshake, t.a.core->LastHandshake(t.a_peer));
  EXPECT_GT(pa[0].tx_bytes, 148u + 96);
  EXPECT_EQ(t.a.core->TxBytes(t.a_peer), pa[0].tx_bytes);
  EXPECT_EQ(t.b.core->RxBytes(t.b_peer), t.a.core->TxBytes(t.a_peer));
  EXPECT_EQ(t.b.core->Peers()[0].endpoint, t.a.ep);
}

TEST(Core, PacketsWithoutRouteOrFromForeignSourcesAreDropped) {
  Pair t;
  t.Configure();
  t.Handshake();
  // No allowed prefix holds the destination.
  EXPECT_EQ(t.a.Send(Ip4("172.16.0.2", "192.168.1.1", 10), t.Now()).verdict, Core::Verdict::Drop);
  EXPECT_TRUE(t.a.wire.empty());
  // Malformed packets from the TUN device.
  EXPECT_EQ(t.a.Send(Bytes{0x45, 0, 0}, t.Now()).verdict, Core::Verdict::Drop);
  EXPECT_EQ(t.a.Send(Bytes(40, 0x00), t.Now()).verdict, Core::Verdict::Drop);
  // The server only lets in what comes from the client's own prefixes.
  EXPECT_EQ(t.a.Send(Ip4("172.16.0.3", "10.0.0.1", 10), t.Now()).verdict, Core::Verdict::Send);
  Sent s = t.a.wire.back();
  t.a.wire.clear();
  auto r = t.b.Receive(s.bytes, s.from, t.Now());
  EXPECT_EQ(r.verdict, Core::Verdict::Drop);
  EXPECT_TRUE(r.authenticated);  // it came from the peer, the source is what is wrong
  EXPECT_TRUE(t.b.tun.empty());
  // A longest-prefix match picks the peer with the narrower prefix.
  Node c("203.0.113.9:1000", t.clock);
  PeerConfig pc;
  pc.public_key = c.pub;
  pc.endpoint = c.ep;
  pc.allowed_ips = {Prefix::Parse("10.9.0.0/16").value()};
  auto c_peer = t.a.core->UpsertPeer(pc).value();
  auto st = t.a.Send(Ip4("172.16.0.2", "10.9.1.1", 10), t.Now());
  EXPECT_EQ(st.peer, c_peer);
  EXPECT_EQ(st.verdict, Core::Verdict::Queued);
  EXPECT_EQ(t.a.wire.back().to, c.ep);
  EXPECT_EQ(t.a.Send(Ip4("172.16.0.2", "10.8.1.1", 10), t.Now()).peer, t.a_peer);
}

TEST(Core, ReplayedAndDuplicatedDatagramsAreDroppedSilently) {
  Pair t;
  t.Configure();
  t.Handshake();
  std::vector<Sent> sent;
  for (int i = 0; i < 5; ++i) {
    t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10 + i), t.Now());
    sent.push_back(t.a.wire.back());
    t.a.wire.clear();
  }
  // Out of order is fine, a second copy is not.
  for (int i : {4, 0, 2, 1, 3}) EXPECT_EQ(t.b.Receive(sent[i].bytes, t.a.ep, t.Now()).verdict, Core::Verdict::Packet);
  for (int i : {0, 4, 2}) {
    auto r = t.b.Receive(sent[i].bytes, t.a.ep, t.Now());
    EXPECT_EQ(r.verdict, Core::Verdict::Drop);
    EXPECT_FALSE(r.authenticated);
  }
  EXPECT_EQ(t.b.tun.size(), 5u);
  EXPECT_TRUE(t.b.wire.empty());

  // A replayed initiation (same timestamp) gets no answer.
  Node& a = t.a;
  Output out;
  t.Advance(6s);
  a.core->Initiate(t.a_peer, t.Now(), out);
  a.Take(out);
  Sent init = a.wire.back();
  a.wire.clear();
  EXPECT_EQ(t.b.Receive(init.bytes, a.ep, t.Now()).verdict, Core::Verdict::Control);
  EXPECT_EQ(t.b.wire.size(), 1u);
  t.b.wire.clear();
  t.Advance(1s);
  EXPECT_EQ(t.b.Receive(init.bytes, a.ep, t.Now()).verdict, Core::Verdict::Drop);
  EXPECT_TRUE(t.b.wire.empty());
}

// A look into a data message shows its packet and takes nothing: the
// message is still received after it, from wherever it came, and counts
// once. What does not open shows nothing.
TEST(Core, PeekShowsTheInnerPacketAndTakesNothing) {
  Pair t;
  t.Configure();
  Output out;
  t.a.core->Initiate(t.a_peer, t.Now(), out);
  t.a.Take(out);
  Bytes init = t.a.wire.back().bytes;
  t.Pump();
  Bytes pkt = Ip4("172.16.0.2", "10.0.0.1", 60);
  t.a.Send(pkt, t.Now());
  Bytes d = t.a.wire.back().bytes;
  t.a.wire.clear();
  Bytes scratch(600);
  auto seen = t.b.core->Peek(d, scratch, t.Now());
  EXPECT_EQ(Bytes(seen.begin(), seen.end()), pkt);
  std::uint64_t rx = t.b.core->RxBytes(t.b_peer);
  const AddrPort moved = AddrPort::Parse("192.0.2.9:40001").value();
  EXPECT_EQ(t.b.core->Peek(d, scratch, t.Now()).size(), pkt.size());  // twice alike
  EXPECT_EQ(t.b.core->RxBytes(t.b_peer), rx);
  EXPECT_EQ(t.b.core->Peers()[0].endpoint, t.a.ep);
  auto st = t.b.Receive(d, moved, t.Now());
  EXPECT_EQ(st.verdict, Core::Verdict::Packet);
  EXPECT_TRUE(st.roamed);
  EXPECT_GT(t.b.core->RxBytes(t.b_peer), rx);

  Bytes forged = d;
  forged[forged.size() - 1] ^= 1;
  Bytes keepalive;
  t.a.core->Keepalive(t.a_peer, t.Now(), out);
  ASSERT_EQ(out.Size(), 1u);
  keepalive = out[0].bytes;
  out.Clear();
  Bytes tiny(8);
  struct Case {
    const char* what;
    Bytes datagram;
    std::size_t room;
  } cases[] = {{"forged", forged, 600},   {"keepalive", keepalive, 600}, {"initiation", init, 600},
               {"too short", tiny, 600}, {"no room", d, 40}};
  for (const auto& c : cases) {
    Bytes room(c.room);
    EXPECT_TRUE(t.b.core->Peek(c.datagram, room, t.Now()).empty()) << c.what;
  }
  t.Advance(181s);  // past the session's life
  EXPECT_TRUE(t.b.core->Peek(d, scratch, t.Now()).empty()) << "expired";
}

TEST(Core, RoamingFollowsAuthenticatedSourcesOnly) {
  Pair t;
  t.Configure();
  t.Handshake();
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  Sent s = t.a.wire.back();
  t.a.wire.clear();
  AddrPort moved = AddrPort::Parse("[2001:db8::5]:4444").value();
  auto r = t.b.Receive(s.bytes, moved, t.Now());
  EXPECT_TRUE(r.authenticated);
  EXPECT_TRUE(r.roamed);
  EXPECT_EQ(t.b.Send(Ip4("10.0.0.1", "172.16.0.2", 5), t.Now()).to, moved);

  // A forged datagram from elsewhere moves nothing.
  Bytes forged = s.bytes;
  forged[20] ^= 1;
  AddrPort evil = AddrPort::Parse("203.0.113.66:1").value();
  r = t.b.Receive(forged, evil, t.Now());
  EXPECT_FALSE(r.authenticated);
  EXPECT_FALSE(r.roamed);
  EXPECT_EQ(t.b.core->Peers()[0].endpoint, moved);
}

TEST(Core, RekeyAfterTimeAndRejectAfterTime) {
  Pair t;
  t.Configure();
  t.Handshake();
  auto first = t.a.core->LastHandshake(t.a_peer);
  // Traffic keeps both ends quiet about keepalives.
  auto exchange = [&] {
    t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
    t.b.Send(Ip4("10.0.0.1", "172.16.0.2", 10), t.Now());
    t.Pump();
  };
  for (int i = 0; i < 11; ++i) {
    t.Advance(10s);
    exchange();
  }
  EXPECT_EQ(t.a.core->LastHandshake(t.a_peer), first);
  // Past REKEY_AFTER_TIME the initiator's next packet starts a handshake;
  // the packet itself still goes out on the old session.
  t.Advance(11s);
  std::size_t before = t.b.tun.size();
  auto st = t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  EXPECT_EQ(st.verdict, Core::Verdict::Send);
  ASSERT_EQ(t.a.wire.size(), 2u);
  EXPECT_EQ(t.a.wire[0].bytes.size(), 148u);
  t.Pump();
  EXPECT_EQ(t.b.tun.size(), before + 1);
  EXPECT_GT(t.a.core->LastHandshake(t.a_peer), first);
  exchange();
  EXPECT_EQ(t.b.tun.size(), before + 2);

  // A session that nobody renews is unusable after REJECT_AFTER_TIME: the
  // responder cannot start a rekey by itself by time, so it queues and
  // initiates.
  Pair u;
  u.Configure();
  u.Handshake();
  u.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), u.Now());
  u.Pump();
  u.Advance(181s);
  EXPECT_EQ(u.b.Send(Ip4("10.0.0.1", "172.16.0.2", 10), u.Now()).verdict, Core::Verdict::Queued);
  ASSERT_EQ(u.b.wire.size(), 1u);
  EXPECT_EQ(u.b.wire[0].bytes.size(), 148u);
  u.Pump();
  ASSERT_EQ(u.a.tun.size(), 1u);  // the queued packet arrives after the new handshake
}

TEST(Core, HandshakeRetriesUntilRekeyAttemptTime) {
  Pair t;
  t.Configure();
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  ASSERT_EQ(t.a.wire.size(), 1u);
  t.a.wire.clear();  // the server never hears anything
  int initiations = 0;
  MonoTime start = t.Now();
  MonoTime last = start;
  for (int ms = 0; ms < 120'000; ms += 100) {
    t.Advance(100ms);
    t.a.Tick(t.Now());
    for (const auto& s : t.a.wire) {
      EXPECT_EQ(s.bytes.size(), 148u);
      auto gap = t.Now() - last;
      EXPECT_GE(gap, 5s);
      EXPECT_LE(gap, 5400ms);
      last = t.Now();
      ++initiations;
    }
    t.a.wire.clear();
  }
  // Retries every 5 s plus jitter for 90 s, then nothing more.
  EXPECT_GE(initiations, 16);
  EXPECT_LE(initiations, 18);
  EXPECT_LE(last - start, 91s);
  // The queued packet was given up: a late server finds nothing waiting.
  t.Handshake();
  EXPECT_TRUE(t.b.tun.empty());
  EXPECT_NE(t.a.core->LastHandshake(t.a_peer), WallTime{});
}

TEST(Core, KeepalivesPassiveAndPersistent) {
  Pair t;
  t.Configure();
  t.Handshake();
  // The server got data and has nothing to say: after 10 s it sends a
  // keepalive (32 bytes), once.
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  t.Pump();
  t.Advance(9s);
  t.b.Tick(t.Now());
  EXPECT_TRUE(t.b.wire.empty());
  t.Advance(1100ms);
  EXPECT_LE(t.b.core->NextTimer(t.Now()), t.Now());
  t.b.Tick(t.Now());
  ASSERT_EQ(t.b.wire.size(), 1u);
  EXPECT_EQ(t.b.wire[0].bytes.size(), 32u);
  auto r = t.a.Receive(t.b.wire[0].bytes, t.b.ep, t.Now());
  EXPECT_EQ(r.verdict, Core::Verdict::Control);
  EXPECT_TRUE(r.authenticated);
  t.b.wire.clear();
  t.Advance(11s);
  t.b.Tick(t.Now());
  EXPECT_TRUE(t.b.wire.empty());

  // Persistent keepalive: a handshake at once, then a keepalive whenever
  // nothing went either way for the interval.
  Pair u;
  u.Configure(25s);
  u.a.Tick(u.Now());
  ASSERT_EQ(u.a.wire.size(), 1u);
  EXPECT_EQ(u.a.wire[0].bytes.size(), 148u);
  u.Pump();  // initiation, response, then a keepalive from the client
  EXPECT_EQ(u.delivered, 3u);
  u.Advance(24s);
  u.a.Tick(u.Now());
  EXPECT_TRUE(u.a.wire.empty());
  u.Advance(1s);
  u.a.Tick(u.Now());
  ASSERT_EQ(u.a.wire.size(), 1u);
  EXPECT_EQ(u.a.wire[0].bytes.size(), 32u);
  EXPECT_LE(u.a.core->NextTimer(u.Now()), u.Now() + 25s);

  // A keepalive asked for now rides the session in force; without one it
  // needs the handshake first.
  Output out;
  t.a.core->Keepalive(t.a_peer, t.Now(), out);
  t.a.Take(out);
  ASSERT_EQ(t.a.wire.size(), 1u);
  EXPECT_EQ(t.a.wire[0].bytes.size(), 32u);
  Pair v;
  v.Configure();
  v.a.core->Keepalive(v.a_peer, v.Now(), out);
  v.a.Take(out);
  ASSERT_EQ(v.a.wire.size(), 1u);
  EXPECT_EQ(v.a.wire[0].bytes.size(), 148u);
}

TEST(Core, MovedEndpointRetriesAWaitingHandshakeAtOnce) {
  Pair t;
  t.Configure();
  Output out;
  t.a.core->Initiate(t.a_peer, t.Now(), out);
  t.a.Take(out);
  ASSERT_EQ(t.a.wire.size(), 1u);
  t.a.wire.clear();  // lost on the way: the old port is silent
  t.Advance(200ms);
  AddrPort moved = AddrPort::Parse("198.51.100.7:51821").value();
  PeerConfig pc;
  pc.public_key = t.b.pub;
  pc.endpoint = moved;
  pc.allowed_ips = {Prefix::Parse("10.0.0.0/8").value()};
  ASSERT_TRUE(t.a.core->UpsertPeer(pc));
  t.a.core->EndpointMoved(t.a_peer, t.Now(), out);
  t.a.Take(out);
  ASSERT_EQ(t.a.wire.size(), 1u);  // well before the 5 s retry
  EXPECT_EQ(t.a.wire[0].to, moved);
  EXPECT_EQ(t.a.wire[0].bytes.size(), 148u);

  // With a session in force nothing extra goes out.
  Pair u;
  u.Configure();
  u.Handshake();
  u.a.core->EndpointMoved(u.a_peer, u.Now(), out);
  u.a.Take(out);
  EXPECT_TRUE(u.a.wire.empty());
}

TEST(Core, DataWithoutAnswerStartsANewHandshake) {
  Pair t;
  t.Configure();
  t.Handshake();
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  t.a.wire.clear();  // lost
  t.Advance(14s);
  t.a.Tick(t.Now());
  EXPECT_TRUE(t.a.wire.empty());
  t.Advance(1s);
  t.a.Tick(t.Now());
  ASSERT_EQ(t.a.wire.size(), 1u);
  EXPECT_EQ(t.a.wire[0].bytes.size(), 148u);
}

TEST(Core, QueueIsBoundedAndFlushedInOrder) {
  CoreOptions o;
  o.queue_limit = 4;
  Pair t(o);
  t.Configure();
  for (int i = 0; i < 7; ++i) EXPECT_EQ(t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10 + i), t.Now()).verdict, Core::Verdict::Queued);
  // One initiation only: the others are rate limited.
  ASSERT_EQ(t.a.wire.size(), 1u);
  t.Pump();
  ASSERT_EQ(t.b.tun.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.b.tun[i].size(), 20u + 13 + i);  // the oldest three gave way
}

TEST(Core, ObfuscationOnTheWire) {
  Obfuscation o;
  ASSERT_TRUE(o.Set("jc", "3"));
  ASSERT_TRUE(o.Set("jmin", "40"));
  ASSERT_TRUE(o.Set("jmax", "70"));
  ASSERT_TRUE(o.Set("s1", "15"));
  ASSERT_TRUE(o.Set("s2", "18"));
  ASSERT_TRUE(o.Set("s3", "21"));
  ASSERT_TRUE(o.Set("s4", "7"));
  ASSERT_TRUE(o.Set("h1", "1000-2000"));
  ASSERT_TRUE(o.Set("h2", "3000-3999"));
  ASSERT_TRUE(o.Set("h3", "4000-4100"));
  ASSERT_TRUE(o.Set("h4", "100000-2000000000"));
  ASSERT_TRUE(o.Set("i1", "<b 0xc0ffee><t><r 5>"));
  ASSERT_TRUE(o.Set("i3", "<rc 6> <rd 4>"));
  Pair t;
  t.Configure();
  ASSERT_TRUE(t.a.core->SetObfuscation(o));
  ASSERT_TRUE(t.b.core->SetObfuscation(o));
  EXPECT_EQ(t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 100), t.Now()).verdict, Core::Verdict::Queued);

  auto check_initiation_burst = [&](const std::deque<Sent>& w) {
    // i1, i3, three junk datagrams, then the initiation.
    ASSERT_EQ(w.size(), 6u);
    const Bytes& i1 = w[0].bytes;
    ASSERT_EQ(i1.size(), 3u + 4 + 5);
    EXPECT_EQ(Bytes(i1.begin(), i1.begin() + 3), (Bytes{0xc0, 0xff, 0xee}));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.clock.Wall().time_since_epoch()).count();
    std::uint32_t stamp = std::uint32_t(i1[3]) << 24 | std::uint32_t(i1[4]) << 16 | std::uint32_t(i1[5]) << 8 | i1[6];
    EXPECT_EQ(stamp, static_cast<std::uint32_t>(secs));
    const Bytes& i3 = w[1].bytes;
    ASSERT_EQ(i3.size(), 10u);
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(std::isalpha(i3[k])) << k;
    for (int k = 6; k < 10; ++k) EXPECT_TRUE(std::isdigit(i3[k])) << k;
    for (int k = 2; k < 5; ++k) {
      EXPECT_GE(w[k].bytes.size(), 40u);
      EXPECT_LE(w[k].bytes.size(), 70u);
    }
    EXPECT_EQ(w[5].bytes.size(), 15u + 148);
    std::uint32_t type = TypeOf(w[5].bytes, 15);
    EXPECT_GE(type, 1000u);
    EXPECT_LE(type, 2000u);
    for (const auto& s : w) EXPECT_EQ(s.to, t.b.ep);
  };
  check_initiation_burst(t.a.wire);
  if (HasFailure()) return;

  // The server answers only the initiation; junk is dropped silently.
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(t.b.Receive(t.a.wire[k].bytes, t.a.ep, t.Now()).verdict, Core::Verdict::Drop);
    EXPECT_TRUE(t.b.wire.empty());
  }
  t.a.wire.clear();

  // A retry carries the whole burst again.
  t.Advance(5400ms);
  t.a.Tick(t.Now());
  check_initiation_burst(t.a.wire);
  if (HasFailure()) return;
  Sent init = t.a.wire[5];
  t.a.wire.clear();

  EXPECT_EQ(t.b.Receive(init.bytes, t.a.ep, t.Now()).verdict, Core::Verdict::Control);
  ASSERT_EQ(t.b.wire.size(), 1u);
  EXPECT_EQ(t.b.wire[0].bytes.size(), 18u + 92);
  EXPECT_GE(TypeOf(t.b.wire[0].bytes, 18), 3000u);
  EXPECT_LE(TypeOf(t.b.wire[0].bytes, 18), 3999u);
  Sent resp = t.b.wire.front();
  t.b.wire.clear();
  t.a.Receive(resp.bytes, t.b.ep, t.Now());
  ASSERT_EQ(t.a.wire.size(), 1u);
  const Bytes& data = t.a.wire[0].bytes;
  EXPECT_EQ(data.size(), 7u + 16 + 128 + 16);
  EXPECT_GE(TypeOf(data, 7), 100000u);
  EXPECT_LE(TypeOf(data, 7), 2000000000u);
  t.Pump();
  ASSERT_EQ(t.b.tun.size(), 1u);
  // Keepalives carry the transport prefix too, and still classify.
  t.Advance(10500ms);
  t.b.Tick(t.Now());
  ASSERT_EQ(t.b.wire.size(), 1u);
  EXPECT_EQ(t.b.wire[0].bytes.size(), 7u + 32);
  EXPECT_EQ(t.a.Receive(t.b.wire[0].bytes, t.b.ep, t.Now()).verdict, Core::Verdict::Control);
  t.b.wire.clear();

  // Cookie replies carry their prefix and range.
  CoreOptions loaded;
  loaded.handshakes_per_second = 0;
  Pair u({}, loaded);
  u.Configure();
  ASSERT_TRUE(u.a.core->SetObfuscation(o));
  ASSERT_TRUE(u.b.core->SetObfuscation(o));
  Output out;
  u.a.core->Initiate(u.a_peer, u.Now(), out);
  u.a.Take(out);
  Sent uinit = u.a.wire.back();
  u.a.wire.clear();
  u.b.Receive(uinit.bytes, u.a.ep, u.Now());
  ASSERT_EQ(u.b.wire.size(), 1u);
  EXPECT_EQ(u.b.wire[0].bytes.size(), 21u + 64);
  EXPECT_GE(TypeOf(u.b.wire[0].bytes, 21), 4000u);
  EXPECT_LE(TypeOf(u.b.wire[0].bytes, 21), 4100u);
}

TEST(Core, TransportOfAHandshakesLengthStillArrives) {
  // With s4 0 a 160-byte packet makes a 192-byte datagram, the length of an
  // initiation behind 44 junk bytes; with a wide initiation range most such
  // datagrams hold an initiation type value there.
  Obfuscation o;
  ASSERT_TRUE(o.Set("s1", "44"));
  ASSERT_TRUE(o.Set("h1", "5-3000000000"));
  ASSERT_TRUE(o.Set("h2", "3000000001-3000000100"));
  ASSERT_TRUE(o.Set("h3", "3000000101-3000000200"));
  ASSERT_TRUE(o.Set("h4", "3000000201-4000000000"));
  Pair t;
  t.Configure();
  ASSERT_TRUE(t.a.core->SetObfuscation(o));
  ASSERT_TRUE(t.b.core->SetObfuscation(o));
  t.Handshake();
  int looked_like_initiation = 0;
  for (int k = 0; k < 60; ++k) {
    t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 140), t.Now());
    ASSERT_EQ(t.a.wire.back().bytes.size(), 192u);
    auto c = Classify(o, t.a.wire.back().bytes);
    looked_like_initiation += c.handshake == MsgKind::Initiation;
    t.Pump();
  }
  EXPECT_GT(looked_like_initiation, 20);
  EXPECT_EQ(t.b.tun.size(), 60u);
}

TEST(Core, MismatchedMessageTypesNeverHandshake) {
  Obfuscation oa, ob;
  ASSERT_TRUE(oa.Set("h1", "100-200"));
  ASSERT_TRUE(oa.Set("h2", "300"));
  ASSERT_TRUE(oa.Set("h3", "400"));
  ASSERT_TRUE(oa.Set("h4", "500"));
  ob = oa;
  ASSERT_TRUE(ob.Set("h1", "201-250"));
  Pair t;
  t.Configure();
  ASSERT_TRUE(t.a.core->SetObfuscation(oa));
  ASSERT_TRUE(t.b.core->SetObfuscation(ob));
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  for (int i = 0; i < 40; ++i) {
    t.Pump();
    t.Advance(2s);
    t.TickBoth();
  }
  EXPECT_GE(t.delivered, 10u);
  EXPECT_TRUE(t.b.tun.empty());
  EXPECT_EQ(t.a.core->LastHandshake(t.a_peer), WallTime{});
  EXPECT_EQ(t.b.core->LastHandshake(t.b_peer), WallTime{});
}

TEST(Core, CookiesUnderLoad) {
  CoreOptions loaded;
  loaded.handshakes_per_second = 0;  // every handshake message counts as load
  Pair t({}, loaded);
  t.Configure();
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  // The initiation without MAC2 earns a cookie reply and no response.
  Sent init = t.a.wire.back();
  t.a.wire.clear();
  auto r = t.b.Receive(init.bytes, t.a.ep, t.Now());
  EXPECT_FALSE(r.authenticated);
  ASSERT_EQ(t.b.wire.size(), 1u);
  EXPECT_EQ(t.b.wire[0].bytes.size(), 64u);
  EXPECT_EQ(TypeOf(t.b.wire[0].bytes, 0), 3u);
  // A cookie for another address does not help: only this source's MAC2
  // counts. The client takes the cookie; its retry carries MAC2.
  Sent cookie = t.b.wire.front();
  t.b.wire.clear();
  EXPECT_EQ(t.a.Receive(cookie.bytes, t.b.ep, t.Now()).verdict, Core::Verdict::Control);
  EXPECT_EQ(t.a.Receive(cookie.bytes, t.b.ep, t.Now()).verdict, Core::Verdict::Drop);  // one use
  EXPECT_TRUE(t.a.wire.empty());
  t.Advance(5400ms);
  t.a.Tick(t.Now());
  ASSERT_EQ(t.a.wire.size(), 1u);
  Sent retry = t.a.wire.front();
  t.a.wire.clear();
  AddrPort other = AddrPort::Parse("192.0.2.1:40001").value();
  t.b.Receive(retry.bytes, other, t.Now());
  ASSERT_EQ(t.b.wire.size(), 1u);
  EXPECT_EQ(t.b.wire[0].bytes.size(), 64u);  // another cookie, not a response
  t.b.wire.clear();
  t.Advance(6s);
  t.a.Tick(t.Now());
  ASSERT_EQ(t.a.wire.size(), 1u);
  t.Pump();
  EXPECT_EQ(t.b.tun.size(), 1u);
  EXPECT_NE(t.a.core->LastHandshake(t.a_peer), WallTime{});
}

TEST(Core, BadInputProducesNothing) {
  Pair t;
  t.Configure();
  // Collect real messages of every kind.
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  Sent init = t.a.wire.front();
  t.Pump();
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  Sent data = t.a.wire.front();
  t.Pump();

  // A stranger with a valid-looking key gets nowhere.
  Node stranger("203.0.113.5:999", t.clock);
  PeerConfig ps;
  ps.public_key = t.b.pub;
  ps.endpoint = t.b.ep;
  ps.allowed_ips = {Prefix::Parse("0.0.0.0/0").value()};
  auto sp = stranger.core->UpsertPeer(ps).value();
  Output out;
  stranger.core->Initiate(sp, t.Now(), out);
  Bytes stranger_init = out[0].bytes;

  // A message keyed for another responder fails MAC1.
  Node other("203.0.113.6:999", t.clock);
  PeerConfig po;
  po.public_key = other.pub;
  po.endpoint = other.ep;
  auto vp = t.a.core->UpsertPeer(po).value();
  Output out2;
  t.a.core->Initiate(vp, t.Now(), out2);
  Bytes wrong_key = out2[0].bytes;

  std::vector<Bytes> bad = {Bytes{}, Bytes{1}, Bytes(3, 4), Bytes(32, 0), Bytes(148, 0), stranger_init, wrong_key};
  Bytes wrong_type = init.bytes;
  wrong_type[0] = 9;
  bad.push_back(wrong_type);
  for (std::size_t cut : {1, 16, 100}) bad.emplace_back(init.bytes.begin(), init.bytes.end() - cut);
  for (std::size_t cut : {1, 17}) bad.emplace_back(data.bytes.begin(), data.bytes.end() - cut);
  for (std::size_t i = 0; i < data.bytes.size(); i += 7) {
    Bytes flip = data.bytes;
    flip[i] ^= 0x20;
    bad.push_back(flip);
  }
  bad.push_back(data.bytes);  // already delivered: a replay
  std::size_t tun_before = t.b.tun.size();
  for (const auto& b : bad) {
    auto r = t.b.Receive(b, t.a.ep, t.Now());
    EXPECT_EQ(r.verdict, Core::Verdict::Drop) << b.size();
    EXPECT_FALSE(r.authenticated);
  }
  EXPECT_TRUE(t.b.wire.empty());
  EXPECT_EQ(t.b.tun.size(), tun_before);
}

TEST(Core, RandomAndMutatedDatagramsNeverAuthenticate) {
  // The receive path under a few hundred thousand hostile datagrams: random
  // bytes of every length, and real messages with bytes changed, cut or
  // extended. Nothing may authenticate, reach the TUN device or crash.
  for (bool obfuscated : {false, true}) {
    Pair t;
    t.Configure();
    if (obfuscated) {
      Obfuscation o;
      ASSERT_TRUE(o.Set("s1", "3"));
      ASSERT_TRUE(o.Set("s2", "5"));
      ASSERT_TRUE(o.Set("s3", "6"));
      ASSERT_TRUE(o.Set("s4", "0"));
      ASSERT_TRUE(o.Set("h1", "5-1000"));
      ASSERT_TRUE(o.Set("h2", "1001-2000"));
      ASSERT_TRUE(o.Set("h3", "2001-3000"));
      ASSERT_TRUE(o.Set("h4", "3001-400000000"));
      ASSERT_TRUE(t.a.core->SetObfuscation(o));
      ASSERT_TRUE(t.b.core->SetObfuscation(o));
    }
    std::vector<Bytes> seeds;
    t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
    seeds.push_back(t.a.wire.front().bytes);
    t.Pump();
    for (int i = 0; i < 3; ++i) {
      t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10 + 30 * i), t.Now());
      seeds.push_back(t.a.wire.front().bytes);
      t.Pump();
    }
    std::size_t tun = t.b.tun.size();
    Output out;
    for (int i = 0; i < 150'000; ++i) {
      Bytes d;
      if (i % 3 == 0) {
        d.resize(FastRandomIn(0, 300));
        FastRandomBytes(d);
      } else {
        d = seeds[FastRandomIn(0, static_cast<std::uint32_t>(seeds.size() - 1))];
        int edits = static_cast<int>(FastRandomIn(1, 4));
        for (int e = 0; e < edits; ++e) {
          switch (FastRandomIn(0, 3)) {
            case 0:
            case 1:
              if (!d.empty()) d[FastRandomIn(0, static_cast<std::uint32_t>(d.size() - 1))] ^= static_cast<std::uint8_t>(FastRandomIn(1, 255));
              break;
            case 2:
              d.resize(FastRandomIn(0, static_cast<std::uint32_t>(d.size())));
              break;
            case 3:
              d.push_back(static_cast<std::uint8_t>(FastRandomIn(0, 255)));
              break;
          }
        }
      }
      out.Clear();
      auto r = t.b.core->OnDatagram(d, t.a.ep, t.Now(), out);
      ASSERT_FALSE(r.authenticated) << i;
      ASSERT_NE(r.verdict, Core::Verdict::Packet);
      for (const auto& o : out) ASSERT_EQ(o.bytes.size(), (obfuscated ? 6u : 0u) + 64);  // cookie replies at most
    }
    EXPECT_EQ(t.b.tun.size(), tun);
  }
}

TEST(Core, ConcurrentSendersAndReceivers) {
  Pair t;
  t.Configure();
  t.Handshake();
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  t.Pump();
  // Fewer messages than the replay window holds, so that a receiver thread
  // that the scheduler holds back never falls behind the window.
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<Bytes>> sealed(kThreads);
  MonoTime now = t.Now();
  std::vector<std::thread> th;
  for (int k = 0; k < kThreads; ++k) {
    th.emplace_back([&, k] {
      Output out;
      Bytes pkt = Ip4("172.16.0.2", "10.0.0.1", 200, static_cast<std::uint8_t>(k));
      Bytes buf(kHeadroom + pkt.size() + kTailroom);
      for (int i = 0; i < kPerThread; ++i) {
        std::copy(pkt.begin(), pkt.end(), buf.begin() + kHeadroom);
        auto st = t.a.core->OnPacket(buf, kHeadroom, pkt.size(), now, out);
        if (st.verdict == Core::Verdict::Send) sealed[k].emplace_back(buf.begin() + st.start, buf.begin() + st.start + st.size);
      }
    });
  }
  for (auto& x : th) x.join();
  th.clear();
  // No nonce is used twice, whatever the interleaving of the senders.
  std::vector<std::pair<std::uint64_t, Bytes>> all;
  for (auto& v : sealed) {
    ASSERT_EQ(v.size(), static_cast<std::size_t>(kPerThread));
    for (auto& d : v) {
      std::uint64_t ctr = 0;
      for (int b = 7; b >= 0; --b) ctr = ctr << 8 | d[8 + b];
      all.emplace_back(ctr, std::move(d));
    }
  }
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_NE(all[i - 1].first, all[i].first);
  // Receivers on several threads take them in about the order sent; every
  // one arrives.
  std::atomic<std::size_t> next{0};
  std::atomic<int> ok{0};
  for (int k = 0; k < kThreads; ++k) {
    th.emplace_back([&] {
      Output out;
      for (std::size_t i; (i = next.fetch_add(1)) < all.size();) {
        auto st = t.b.core->OnDatagram(all[i].second, t.a.ep, now, out);
        if (st.verdict == Core::Verdict::Packet) ++ok;
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
}

TEST(Core, ConfigurationChanges) {
  Pair t;
  t.Configure();
  // Our own key cannot be a peer; a zero key neither.
  PeerConfig self;
  self.public_key = t.a.pub;
  EXPECT_TRUE(t.a.core->UpsertPeer(self).error().Is(Errc::Invalid));
  EXPECT_TRUE(t.a.core->UpsertPeer(PeerConfig{}).error().Is(Errc::Invalid));
  EXPECT_TRUE(t.a.core->SetEndpoint(GeneratePrivateKey(), t.b.ep).error().Is(Errc::NotFound));
  // Updating a known key keeps its id; add_only_ips appends.
  PeerConfig again;
  again.public_key = t.b.pub;
  again.allowed_ips = {Prefix::Parse("10.5.0.0/16").value()};
  EXPECT_EQ(t.a.core->UpsertPeer(again, true).value(), t.a_peer);
  EXPECT_EQ(t.a.core->Peer(t.b.pub)->allowed_ips.size(), 3u);
  EXPECT_EQ(t.a.core->Peer(t.b.pub)->endpoint, t.b.ep);  // an unset endpoint keeps the old one
  ASSERT_TRUE(t.a.core->SetAllowedIPs(t.b.pub, {Prefix::Parse("10.5.0.0/16").value()}));
  EXPECT_EQ(t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now()).verdict, Core::Verdict::Drop);
  EXPECT_EQ(t.a.Send(Ip4("172.16.0.2", "10.5.0.1", 10), t.Now()).verdict, Core::Verdict::Queued);
  // An invalid obfuscation changes nothing.
  Obfuscation bad;
  ASSERT_TRUE(bad.Set("h1", "5-10"));
  ASSERT_TRUE(bad.Set("h2", "10-20"));
  EXPECT_FALSE(t.a.core->SetObfuscation(bad));
  EXPECT_TRUE(t.a.core->GetObfuscation().Plain());

  // A preshared key on one side only: the handshake fails; on both, it works.
  Key psk = GeneratePrivateKey();
  ASSERT_TRUE(t.a.core->SetAllowedIPs(t.b.pub, {Prefix::Parse("10.0.0.0/8").value()}));
  ASSERT_TRUE(t.a.core->SetPresharedKey(t.b.pub, psk));
  t.a.wire.clear();
  t.Advance(6s);
  t.Handshake();
  EXPECT_EQ(t.a.core->LastHandshake(t.a_peer), WallTime{});
  EXPECT_TRUE(t.a.core->Peer(t.b.pub)->has_preshared_key);
  ASSERT_TRUE(t.b.core->SetPresharedKey(t.a.pub, psk));
  t.Advance(6s);
  t.Handshake();
  EXPECT_NE(t.a.core->LastHandshake(t.a_peer), WallTime{});

  // A removed peer is gone for both directions.
  t.b.core->RemovePeer(t.a.pub);
  EXPECT_TRUE(t.b.core->Peers().empty());
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  std::size_t tun = t.b.tun.size();
  t.Pump();
  EXPECT_EQ(t.b.tun.size(), tun);
  // A new private key drops the sessions.
  t.a.core->SetPrivateKey(GeneratePrivateKey());
  EXPECT_EQ(t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now()).verdict, Core::Verdict::Queued);
}

}  // namespace
}  // namespace velmo::wg

namespace velmo::wg {
namespace {

// Throughput of the data path, for measuring by hand:
//   wg_test --gtest_also_run_disabled_tests --gtest_filter='*CoreBench*'
// The figures go to the file named by VELMO_BENCH_OUT (default
// wg_core_bench.txt in the working folder); nothing is asserted.
TEST(CoreBench, DISABLED_DataPathThroughput) {
  const char* path = std::getenv("VELMO_BENCH_OUT");
  FILE* f = std::fopen(path ? path : "wg_core_bench.txt", "w");
  ASSERT_NE(f, nullptr);
  Pair t;
  t.Configure();
  t.Handshake();
  t.a.Send(Ip4("172.16.0.2", "10.0.0.1", 10), t.Now());
  t.Pump();
  const std::size_t kSize = 1420;
  Bytes pkt = Ip4("172.16.0.2", "10.0.0.1", kSize - 20);
  MonoTime now = t.Now();
  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  auto report = [&](const char* what, std::size_t n, double secs) {
    std::fprintf(f, "%-40s %10.0f packets/s %7.2f Gbit/s\n", what, n / secs, n * kSize * 8 / secs / 1e9);
  };

  constexpr int kN = 200'000;
  {
    // The cipher alone, for comparison.
    Key key = GeneratePrivateKey();
    Bytes buf(kSize + kTagSize);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kN; ++i) AeadSeal(key, i, std::span<const std::uint8_t>(buf.data(), kSize), {}, buf.data());
    report("ChaCha20-Poly1305 alone, one thread", kN, seconds(std::chrono::steady_clock::now() - start));
  }
  constexpr int kOpen = 50'000;
  const std::size_t stride = kHeadroom + kSize + kTailroom;
  Bytes store(stride * kOpen);
  std::vector<std::pair<std::size_t, std::size_t>> sealed(kOpen);
  {
    Output out;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kOpen; ++i) {
      std::span<std::uint8_t> buf(store.data() + i * stride, stride);
      std::memcpy(buf.data() + kHeadroom, pkt.data(), kSize);
      auto st = t.a.core->OnPacket(buf, kHeadroom, kSize, now, out);
      sealed[i] = {i * stride + st.start, st.size};
    }
    report("seal, one thread, fresh buffers", kOpen, seconds(std::chrono::steady_clock::now() - start));
  }
  {
    Output out;
    auto start = std::chrono::steady_clock::now();
    int ok = 0;
    for (auto [at, n] : sealed)
      ok += t.b.core->OnDatagram(std::span<std::uint8_t>(store.data() + at, n), t.a.ep, now, out).verdict ==
            Core::Verdict::Packet;
    report("open, one thread", ok, seconds(std::chrono::steady_clock::now() - start));
  }
  for (int threads : {1, 2, 4, 8}) {
    std::vector<std::thread> th;
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < threads; ++k) {
      th.emplace_back([&] {
        Output out;
        Bytes buf(kHeadroom + kSize + kTailroom);
        for (int i = 0; i < kN / 4; ++i) {
          std::memcpy(buf.data() + kHeadroom, pkt.data(), kSize);
          t.a.core->OnPacket(buf, kHeadroom, kSize, now, out);
        }
      });
    }
    for (auto& x : th) x.join();
    std::string what = Cat("seal, ", threads, " thread(s), one peer, hot buffer");
    report(what.c_str(), static_cast<std::size_t>(threads) * (kN / 4), seconds(std::chrono::steady_clock::now() - start));
  }
  std::fclose(f);
}

}  // namespace
}  // namespace velmo::wg
