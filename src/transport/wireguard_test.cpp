/*
 * Tests WireGuard at two depths. Most tests use Fixture, which puts a Recorder in place of the
 * device: SetPeer and its siblings leave their changes in the shared State, and the test scripts
 * the view and the failures there. The copy layer is real in both cases, over a fake UDP bind. The
 * last test runs the real device and reads its view back, to show that the recorded changes have
 * the intended effect.
 */
#include "transport/wireguard.h"

#include <gtest/gtest.h>

#include <thread>

#include "antiloss/fake_bind.h"
#include "antiloss/testutil.h"
#include "wg/tun/mem.h"
#include "wg/device.h"
#include "wg/protocol/keys.h"
#include "wg/control/uapi.h"

namespace velmo::transport {
namespace {

// A TUN device whose link is down: the device stays down until told.
std::shared_ptr<wg::MemTun> DownTun() { return std::make_shared<wg::MemTun>(wg::MemTun::Options{.link_up = false}); }

using namespace std::chrono_literals;

// Fresh keys on each run, so expectations are written against these constants and not against
// literal key text.
const wg::Key kPriv = wg::GeneratePrivateKey();
const wg::Key kPeerA = wg::PublicKeyOf(wg::GeneratePrivateKey());
const wg::Key kPeerB = wg::PublicKeyOf(wg::GeneratePrivateKey());

// Records the changes it is given; View answers with what the test sets.
class Recorder final : public Control {
 public:
  // Kept apart from the Recorder because WireGuard owns and destroys its Control. The shared State
  // lets a test set failures and views during the run and still read the result after a failed
  // Start has destroyed the Recorder.
  struct State {
    std::mutex mu;
    std::vector<wg::DeviceChange> changes;
    wg::DeviceView view;
    bool fail_set = false, fail_up = false, fail_get = false, up = false, closed = false;
  };
  explicit Recorder(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<void> Apply(const wg::DeviceChange& c) override {
    std::lock_guard lk(s_->mu);
    // A refused change returns before it is recorded, so changes lists only what the device
    // accepted.
    if (s_->fail_set) return Fail(Errc::Invalid, "peer 1: public key is zero");
    s_->changes.push_back(c);
    return Ok();
  }
  Result<wg::DeviceView> View() override {
    std::lock_guard lk(s_->mu);
    if (s_->fail_get) return Fail(Errc::Closed, "device closed");
    // The view is whatever the test last set. Applying a change does not alter it, so a test that
    // switches peers must also switch the view.
    return s_->view;
  }
  Result<void> Up() override {
    std::lock_guard lk(s_->mu);
    if (s_->fail_up) return Fail(Errc::IO, "bind: port 1: in use");
    s_->up = true;
    return Ok();
  }
  void Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }

 private:
  std::shared_ptr<State> s_;
};

// A started WireGuard over a Recorder, so the change list already holds the private key at index 0
// and the first SetPeer lands at index 1.
struct Fixture {
  std::shared_ptr<Recorder::State> state = std::make_shared<Recorder::State>();
  std::shared_ptr<antiloss::FakeBind> inner = std::make_shared<antiloss::FakeBind>();
  std::shared_ptr<antiloss::Bind> bind = antiloss::Bind::New(inner);
  std::unique_ptr<WireGuard> wg;

  Fixture() {
    auto w = WireGuard::Start(std::make_unique<Recorder>(state), bind, kPriv);
    // ASSERT macros return from the function and cannot be used in a constructor. On failure wg
    // stays null.
    EXPECT_TRUE(w);
    if (w) wg = std::move(*w);
  }
  std::vector<wg::DeviceChange> Changes() {
    std::lock_guard lk(state->mu);
    // Returns a copy made under the lock, so it does not follow later changes; call again to see
    // them.
    return state->changes;
  }
  // The device's view: one peer with these figures.
  void SetPeerView(const wg::Key& k, std::uint64_t rx, std::uint64_t tx, AddrPort ep = {}, WallTime hs = {}) {
    std::lock_guard lk(state->mu);
    wg::PeerView p;
    p.public_key = k;
    p.rx_bytes = rx;
    p.tx_bytes = tx;
    p.endpoint = ep;
    p.last_handshake = hs;
    // Replaces the whole list, so the view has exactly one peer, and Read, which takes the last
    // one, sees this one.
    state->view.peers = {p};
  }
};

awg::Params Obfs() {
  awg::Params p;
  p.Jc = 3;
  p.Jmin = 10;
  p.Jmax = 50;
  p.S1 = 15;
  p.S2 = 18;
  p.S3 = 20;
  p.S4 = 8;
  p.H1 = "100-200";
  p.H2 = "300";
  p.H3 = "400";
  p.H4 = "500-600";
  return p;
}

Peer PeerWith(const wg::Key& k, awg::Params o = {}) {
  Peer p;
  p.PublicKey = wg::KeyToBase64(k);
  p.Endpoint = *AddrPort::Parse("[2001:db8::1]:51820");
  p.AllowedIPs = {*Prefix::Parse("10.0.0.0/24"), *Prefix::Parse("203.0.113.7/32")};
  // Deliberately not a whole number of seconds: the change and its text form must both carry 25,
  // cut down and not rounded to 26.
  p.Keepalive = 25900ms;
  p.Obfuscation = std::move(o);
  return p;
}

TEST(WireGuard, StartSetsTheKeyAndFailsCleanly) {
  Fixture f;
  ASSERT_TRUE(f.wg);
  // Exactly one change: Start sends the key alone, and no peer exists until SetPeer.
  ASSERT_EQ(f.Changes().size(), 1u);
  EXPECT_EQ(f.Changes()[0], KeyChange(kPriv));
  EXPECT_EQ(f.Changes()[0].private_key, kPriv);
  EXPECT_TRUE(f.state->up);
  EXPECT_EQ(f.wg->Name(), "wireguard");

  auto state = std::make_shared<Recorder::State>();
  // The key is accepted and only Up fails, which is the later of Start's two failure points, with
  // a device that must then be closed.
  state->fail_up = true;
  auto bind = antiloss::Bind::New(std::make_shared<antiloss::FakeBind>());
  auto w = WireGuard::Start(std::make_unique<Recorder>(state), bind, kPriv);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "bind: port 1: in use");
  EXPECT_TRUE(state->closed);
}

TEST(WireGuard, NewWireGuardRefusesABadKeyWithoutShowingIt) {
  auto w = NewWireGuard(DownTun(), std::make_shared<antiloss::FakeBind>(), "c2VjcmV0LXNlY3JldA==",
                        Logger());
  ASSERT_FALSE(w);
  // The exact match is the point: the message names the problem and holds nothing of the key text
  // it was given.
  EXPECT_EQ(w.error().Text(), "private key: key must be 32 bytes of base64");
}

TEST(WireGuard, PeerChangesCarryTheWholeObfuscationOnlyWhenItChanges) {
  Fixture f;
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA, Obfs())));
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA, Obfs())));
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA)));
  auto c = f.Changes();
  ASSERT_EQ(c.size(), 4u);
  awg::Obfuscation obfs = awg::ObfuscationOf(Obfs()).value();
  EXPECT_EQ(c[1].obfuscation, obfs);
  EXPECT_FALSE(c[2].obfuscation);
  // Back to plain WireGuard: the change says so for every setting.
  EXPECT_EQ(c[3].obfuscation, awg::Obfuscation{});
  EXPECT_EQ(f.wg->Name(), "wireguard");

  ASSERT_EQ(c[1].peers.size(), 1u);
  const wg::PeerChange& p = c[1].peers[0];
  EXPECT_TRUE(c[1].replace_peers);
  EXPECT_EQ(p.public_key, kPeerA);
  EXPECT_EQ(p.endpoint, AddrPort::Parse("[2001:db8::1]:51820").value());
  EXPECT_EQ(p.persistent_keepalive, 25);
  EXPECT_TRUE(p.replace_allowed_ips);
  EXPECT_EQ(p.allowed_ips, PeerWith(kPeerA).AllowedIPs);

  // The text form says the same as the change.
  auto parsed = wg::ParseSet(PeerText(kPeerA, PeerWith(kPeerA, Obfs()), true), awg::Obfuscation{});
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(*parsed, c[1]);
  EXPECT_EQ(PeerText(kPeerA, PeerWith(kPeerA), false),
            "replace_peers=true\npublic_key=" + wg::KeyToHex(kPeerA) +
                "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
                "replace_allowed_ips=true\nallowed_ip=10.0.0.0/24\nallowed_ip=203.0.113.7/32\n");

  ASSERT_TRUE(f.wg->SetAllowedIPs(wg::KeyToBase64(kPeerA), {*Prefix::Parse("198.51.100.0/24")}));
  EXPECT_EQ(f.Changes().back(), AllowedIPsChange(kPeerA, {*Prefix::Parse("198.51.100.0/24")}));
  // The prefix change is marked as an update only, unlike SetPeer's change, which replaces the
  // peers.
  EXPECT_TRUE(f.Changes().back().peers[0].update_only);
  auto text = wg::ParseSet(AllowedIPsText(kPeerA, {*Prefix::Parse("198.51.100.0/24")}), awg::Obfuscation{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, f.Changes().back());
}

TEST(WireGuard, RefusedPeerChangesNothing) {
  Fixture f;
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA)));
  std::size_t n = f.Changes().size();

  Peer bad_key = PeerWith(kPeerA, Obfs());
  bad_key.PublicKey = "nope";
  auto r = f.wg->SetPeer(bad_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "peer key: key must be 32 bytes of base64");
  awg::Params invalid = Obfs();
  // One above the limit of 64 named in the error, with all other settings valid, so the refusal
  // can only come from S4.
  invalid.S4 = 65;
  r = f.wg->SetPeer(PeerWith(kPeerA, invalid));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "awg: s4 must be at most 64");
  EXPECT_FALSE(f.wg->SetAllowedIPs("nope", {}));
  // All three refusals happen while parsing, before Apply, so the device saw no further change.
  EXPECT_EQ(f.Changes().size(), n);

  // The device refuses the change: the name stays, and the next try carries
  // the obfuscation again.
  f.state->fail_set = true;
  r = f.wg->SetPeer(PeerWith(kPeerA, Obfs()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "peer 1: public key is zero");
  // applied_ still holds the plain value from the first SetPeer, because the refused change never
  // reached the assignment.
  EXPECT_EQ(f.wg->Name(), "wireguard");
  f.state->fail_set = false;
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA, Obfs())));
  ASSERT_TRUE(f.Changes().back().obfuscation);
  EXPECT_EQ(f.Changes().back().obfuscation->s1, 15u);
  EXPECT_EQ(f.wg->Name(), "amneziawg");
}

TEST(WireGuard, SetCopiesClassifiesWithTheObfuscationInForce) {
  Fixture f;
  Peer p = PeerWith(kPeerA, Obfs());
  ASSERT_TRUE(f.wg->SetPeer(p));
  // A refresh whose reply changed the obfuscation but not the peer only
  // reaches the copy layer; the device still speaks s4=8, h4=500-600.
  Peer refreshed = PeerWith(kPeerA);
  refreshed.Antiloss = antiloss::Defaults();
  // No delay, so the copy follows at once and the test need not wait for the default spacing.
  refreshed.Antiloss->Delay = 0ms;
  ASSERT_TRUE(f.wg->SetCopies(refreshed));

  // 8 and 550 fit the S4=8 and H4=500-600 that SetPeer applied, not the plain settings in
  // refreshed. The copy is expected only if SetCopies ignored the latter.
  auto d = antiloss::test::Data(8, 100, 1, 550);
  std::span<std::uint8_t> one(d);
  ASSERT_TRUE(f.bind->Send(wg::Buffers(&one, 1), wg::Endpoint(p.Endpoint)));
  // Two sends for one message: the original and its copy.
  ASSERT_TRUE(f.inner->WaitSent(2));
  auto sent = f.inner->SentSoFar();
  EXPECT_EQ(sent[0].bytes[0] & 1, 0);  // original's mark cleared
  EXPECT_EQ(sent[1].bytes[0] & 1, 1);  // copy marked
  // The two are Start's key and the one SetPeer; SetCopies added none.
  EXPECT_EQ(f.Changes().size(), 2u);    // nothing reached the device
}

TEST(WireGuard, StatsReadTheDeviceAndNeverGoBack) {
  Fixture f;
  AddrPort ep = *AddrPort::Parse("192.0.2.1:51820");
  f.SetPeerView(kPeerA, 0, 100, ep);
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA)));
  auto s = f.wg->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Endpoint, "192.0.2.1:51820");
  EXPECT_EQ(s->LastHandshake, WallTime{});
  // SetPeer has read the same 100 before and after its change, and Stats reads it again. Repeated
  // equal figures add nothing.
  EXPECT_EQ(s->TxBytes, 100u);
  EXPECT_EQ(s->RxBytes, 0u);

  WallTime hs(std::chrono::seconds(1700000000) + 5ms);
  f.SetPeerView(kPeerA, 900, 500, ep, hs);
  s = f.wg->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LastHandshake, hs);
  // Another edge: the device starts the new peer from zero, the totals go on.
  f.SetPeerView(kPeerA, 1000, 600);
  // No Stats call has seen 1000 and 600 yet. SetPeer's own reading takes them into the totals
  // before the view moves on to the other peer.
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerB)));
  f.SetPeerView(kPeerB, 20, 10);
  s = f.wg->Stats();
  ASSERT_TRUE(s);
  // 600 from the first peer plus 10 from the second; received bytes are 1000 + 20.
  EXPECT_EQ(s->TxBytes, 610u);
  EXPECT_EQ(s->RxBytes, 1020u);
  // The view was set without an endpoint, and an invalid address is reported as empty text.
  EXPECT_EQ(s->Endpoint, "");
  // And back to the first, whose lifetime count the device kept.
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA)));
  f.SetPeerView(kPeerA, 1000, 650);
  s = f.wg->Stats();
  ASSERT_TRUE(s);
  // The first key's entry goes on from 600 to 650, which is no restart, so the sum is 650 + 10.
  // Received bytes stay at 1000 + 20.
  EXPECT_EQ(s->TxBytes, 660u);
  EXPECT_EQ(s->RxBytes, 1020u);

  // A device that restarts a peer's count: the totals still grow.
  f.SetPeerView(kPeerA, 5, 5);
  s = f.wg->Stats();
  ASSERT_TRUE(s);
  // 5 is below the last 650, so 650 moves into the base: 650 + 5, plus 10 from the other peer.
  // Received bytes go the same way: 1000 + 5 + 20.
  EXPECT_EQ(s->TxBytes, 665u);
  EXPECT_EQ(s->RxBytes, 1025u);

  f.state->fail_get = true;
  EXPECT_FALSE(f.wg->Stats());
}

// The real device behind a Control that the test can also read.
class Shared final : public Control {
 public:
  // Shares the device instead of owning it alone, so the test can call View on the very device
  // that WireGuard drives.
  explicit Shared(std::shared_ptr<wg::Device> d) : d_(std::move(d)) {}
  Result<void> Apply(const wg::DeviceChange& c) override { return d_->Apply(c); }
  Result<wg::DeviceView> View() override { return d_->View(); }
  Result<void> Up() override { return d_->Up(); }
  void Close() override { d_->Close(); }

 private:
  std::shared_ptr<wg::Device> d_;
};

TEST(WireGuard, TheDeviceTakesTheChangesAndAFailoverDropsTheOldObfuscation) {
  auto tun = DownTun();
  auto w = NewWireGuard(tun, std::make_shared<antiloss::FakeBind>(), wg::KeyToBase64(kPriv), Logger());
  ASSERT_TRUE(w) << w.error().Text();
  Peer p = PeerWith(kPeerA, Obfs());
  p.Obfuscation.I1 = "<b 0xc0ffee><t><r 16>";
  ASSERT_TRUE((*w)->SetPeer(p));
  ASSERT_TRUE((*w)->SetAllowedIPs(p.PublicKey, {*Prefix::Parse("0.0.0.0/0")}));
  auto s = (*w)->Stats();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Endpoint, "[2001:db8::1]:51820");
  EXPECT_EQ((*w)->Name(), "amneziawg");
  EXPECT_TRUE((*w)->Close());
  // The second call finds the work done and still reports success.
  EXPECT_TRUE((*w)->Close());
  // Closing the tunnel also closes the TUN device it was given.
  EXPECT_TRUE(tun->Closed());

  // An AmneziaWG edge with junk and a template, then another with other
  // settings, then a plain WireGuard edge: the device runs exactly the
  // settings of the edge in force.
  auto dev = std::make_shared<wg::Device>(DownTun(), std::make_shared<antiloss::FakeBind>(),
                                          wg::DeviceLogger{});
  auto bind = antiloss::Bind::New(std::make_shared<antiloss::FakeBind>());
  auto v = WireGuard::Start(std::make_unique<Shared>(dev), bind, kPriv);
  ASSERT_TRUE(v);
  ASSERT_TRUE((*v)->SetPeer(p));
  EXPECT_EQ(dev->View()->obfuscation, awg::ObfuscationOf(p.Obfuscation).value());
  // Sets only S4 and I2. Everything else the previous edge used must fall back to its default,
  // which the checks below look at one by one.
  Peer other = PeerWith(kPeerB);
  other.Obfuscation.S4 = 4;
  other.Obfuscation.I2 = "<t>";
  ASSERT_TRUE((*v)->SetPeer(other));
  awg::Obfuscation in_force = dev->View()->obfuscation;
  EXPECT_EQ(in_force.jc, 0u);
  EXPECT_EQ(in_force.s1, 0u);
  EXPECT_EQ(in_force.s4, 4u);
  EXPECT_EQ(in_force.h1, (awg::TypeRange{1, 1}));
  // i[0] is I1, set by the previous edge and now gone; i[1] is the I2 given here.
  EXPECT_TRUE(in_force.i[0].Empty());
  EXPECT_EQ(in_force.i[1].Size(), 4u);
  ASSERT_TRUE((*v)->SetPeer(PeerWith(kPeerA)));
  EXPECT_TRUE(dev->View()->obfuscation.Plain());
  EXPECT_EQ((*v)->Name(), "wireguard");
  // Three SetPeer calls with two different keys leave a single peer, since each change replaces
  // the whole list.
  ASSERT_EQ(dev->View()->peers.size(), 1u);
  EXPECT_EQ(dev->View()->peers[0].public_key, kPeerA);
}

}  // namespace
}  // namespace velmo::transport
