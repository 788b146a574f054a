#include "transport/wireguard.h"

#include <gtest/gtest.h>

#include <thread>

#include "antiloss/fake_bind.h"
#include "antiloss/testutil.h"
#include "transport/faketun.h"
#include "wg/keys.h"

namespace velmo::transport {
namespace {

using namespace std::chrono_literals;

const wg::Key kPriv = wg::GeneratePrivateKey();
const wg::Key kPeerA = wg::PublicKeyOf(wg::GeneratePrivateKey());
const wg::Key kPeerB = wg::PublicKeyOf(wg::GeneratePrivateKey());

// Records the texts it is given; Get answers with what the test sets.
class Recorder final : public Control {
 public:
  struct State {
    std::mutex mu;
    std::vector<std::string> texts;
    std::string got;
    bool fail_set = false, fail_up = false, fail_get = false, up = false, closed = false;
  };
  explicit Recorder(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<void> Set(std::string_view text) override {
    std::lock_guard lk(s_->mu);
    if (s_->fail_set) return Fail(Errc::Invalid, "line 3: bad endpoint");
    s_->texts.emplace_back(text);
    return Ok();
  }
  Result<std::string> Get() override {
    std::lock_guard lk(s_->mu);
    if (s_->fail_get) return Fail(Errc::Closed, "device closed");
    return s_->got;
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

struct Fixture {
  std::shared_ptr<Recorder::State> state = std::make_shared<Recorder::State>();
  std::shared_ptr<antiloss::FakeBind> inner = std::make_shared<antiloss::FakeBind>();
  std::shared_ptr<antiloss::Bind> bind = antiloss::Bind::New(inner);
  std::unique_ptr<WireGuard> wg;

  Fixture() {
    auto w = WireGuard::Start(std::make_unique<Recorder>(state), bind, kPriv);
    EXPECT_TRUE(w);
    if (w) wg = std::move(*w);
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(state->mu);
    return state->texts;
  }
  void SetGot(std::string s) {
    std::lock_guard lk(state->mu);
    state->got = std::move(s);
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
  p.Keepalive = 25900ms;
  p.Obfuscation = std::move(o);
  return p;
}

TEST(WireGuard, StartSetsTheKeyAndFailsCleanly) {
  Fixture f;
  ASSERT_TRUE(f.wg);
  EXPECT_EQ(f.Texts(), std::vector<std::string>{"private_key=" + wg::KeyToHex(kPriv) + "\n"});
  EXPECT_TRUE(f.state->up);
  EXPECT_EQ(f.wg->Name(), "wireguard");

  auto state = std::make_shared<Recorder::State>();
  state->fail_up = true;
  auto bind = antiloss::Bind::New(std::make_shared<antiloss::FakeBind>());
  auto w = WireGuard::Start(std::make_unique<Recorder>(state), bind, kPriv);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "bind: port 1: in use");
  EXPECT_TRUE(state->closed);
}

TEST(WireGuard, NewWireGuardRefusesABadKeyWithoutShowingIt) {
  auto w = NewWireGuard(std::make_shared<FakeTun>(), std::make_shared<antiloss::FakeBind>(), "c2VjcmV0LXNlY3JldA==",
                        Logger());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "private key: key must be 32 bytes of base64");
}

TEST(WireGuard, PeerTextsCarryDeviceLinesOnlyWhenTheObfuscationChanges) {
  Fixture f;
  std::string hexA = wg::KeyToHex(kPeerA);
  std::string peerLines = "replace_peers=true\npublic_key=" + hexA +
                          "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
                          "replace_allowed_ips=true\nallowed_ip=10.0.0.0/24\nallowed_ip=203.0.113.7/32\n";
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA, Obfs())));
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA, Obfs())));
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA)));
  auto t = f.Texts();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[1], Obfs().UAPI() + peerLines);
  EXPECT_EQ(t[2], peerLines);
  EXPECT_EQ(t[3], "s1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\n" + peerLines);
  EXPECT_EQ(f.wg->Name(), "wireguard");

  ASSERT_TRUE(f.wg->SetAllowedIPs(wg::KeyToBase64(kPeerA), {*Prefix::Parse("198.51.100.0/24")}));
  EXPECT_EQ(f.Texts().back(), "public_key=" + hexA + "\nupdate_only=true\nreplace_allowed_ips=true\n"
                                                     "allowed_ip=198.51.100.0/24\n");
}

TEST(WireGuard, RefusedPeerChangesNothing) {
  Fixture f;
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA)));
  std::size_t n = f.Texts().size();

  Peer bad_key = PeerWith(kPeerA, Obfs());
  bad_key.PublicKey = "nope";
  auto r = f.wg->SetPeer(bad_key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "peer key: key must be 32 bytes of base64");
  awg::Params invalid = Obfs();
  invalid.S4 = 65;
  r = f.wg->SetPeer(PeerWith(kPeerA, invalid));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "awg: s4 must be at most 64");
  EXPECT_FALSE(f.wg->SetAllowedIPs("nope", {}));
  EXPECT_EQ(f.Texts().size(), n);

  // The device refuses the text: the name stays, and the next try sends the
  // device lines again.
  f.state->fail_set = true;
  r = f.wg->SetPeer(PeerWith(kPeerA, Obfs()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "line 3: bad endpoint");
  EXPECT_EQ(f.wg->Name(), "wireguard");
  f.state->fail_set = false;
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA, Obfs())));
  EXPECT_TRUE(f.Texts().back().starts_with("s1=15\n"));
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
  refreshed.Antiloss->Delay = 0ms;
  ASSERT_TRUE(f.wg->SetCopies(refreshed));

  auto d = antiloss::test::Data(8, 100, 1, 550);
  std::span<std::uint8_t> one(d);
  ASSERT_TRUE(f.bind->Send(wg::Buffers(&one, 1), wg::Endpoint(p.Endpoint)));
  ASSERT_TRUE(f.inner->WaitSent(2));
  auto sent = f.inner->SentSoFar();
  EXPECT_EQ(sent[0].bytes[0] & 1, 0);  // original's mark cleared
  EXPECT_EQ(sent[1].bytes[0] & 1, 1);  // copy marked
  EXPECT_EQ(f.Texts().size(), 2u);      // nothing reached the device
}

TEST(WireGuard, StatsReadTheDeviceAndNeverGoBack) {
  Fixture f;
  std::string hexA = wg::KeyToHex(kPeerA), hexB = wg::KeyToHex(kPeerB);
  f.SetGot("private_key=" + wg::KeyToHex(kPriv) + "\nlisten_port=4000\npublic_key=" + hexA +
           "\nendpoint=192.0.2.1:51820\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
           "tx_bytes=100\nrx_bytes=x\n");
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA)));
  auto s = f.wg->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Endpoint, "192.0.2.1:51820");
  EXPECT_EQ(s->LastHandshake, WallTime{});
  EXPECT_EQ(s->TxBytes, 100u);
  EXPECT_EQ(s->RxBytes, 0u);

  f.SetGot("public_key=" + hexA + "\nendpoint=192.0.2.1:51820\nlast_handshake_time_sec=1700000000\n"
           "last_handshake_time_nsec=5000000\ntx_bytes=500\nrx_bytes=900\n");
  s = f.wg->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LastHandshake, WallTime(std::chrono::seconds(1700000000) + 5ms));
  // Another edge: the device starts the new peer from zero, the totals go on.
  f.SetGot("public_key=" + hexA + "\ntx_bytes=600\nrx_bytes=1000\n");
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerB)));
  f.SetGot("public_key=" + hexB + "\ntx_bytes=10\nrx_bytes=20\n");
  s = f.wg->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TxBytes, 610u);
  EXPECT_EQ(s->RxBytes, 1020u);
  EXPECT_EQ(s->Endpoint, "");
  // And back to the first, whose lifetime count the device kept.
  ASSERT_TRUE(f.wg->SetPeer(PeerWith(kPeerA)));
  f.SetGot("public_key=" + hexA + "\ntx_bytes=650\nrx_bytes=1000\n");
  s = f.wg->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TxBytes, 660u);
  EXPECT_EQ(s->RxBytes, 1020u);

  // A device that restarts a peer's count: the totals still grow.
  f.SetGot("public_key=" + hexA + "\ntx_bytes=5\nrx_bytes=5\n");
  s = f.wg->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TxBytes, 665u);
  EXPECT_EQ(s->RxBytes, 1025u);

  f.state->fail_get = true;
  EXPECT_FALSE(f.wg->Stats());
}

TEST(WireGuard, TheDeviceTakesTheTexts) {
  auto tun = std::make_shared<FakeTun>();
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
  EXPECT_TRUE((*w)->Close());
  EXPECT_TRUE(tun->Closed());
}

TEST(PeerOf, BuildsPeerAndCopyOptionsFromTheReply) {
  apitypes::ConnectResponse r;
  r.Tunnel.Peer.PublicKey = wg::KeyToBase64(kPeerA);
  r.Tunnel.Peer.Endpoint = *AddrPort::Parse("192.0.2.1:51820");
  r.Tunnel.Peer.PersistentKeepalive = 25;
  r.Tunnel.Obfuscation = Obfs();
  r.AllowedIPs = {*Prefix::Parse("10.0.0.0/8")};
  apitypes::RelayParams relay{"r1", "Frankfurt", "", *AddrPort::Parse("198.51.100.7:7000")};

  Peer p = PeerOf(r);
  EXPECT_EQ(p.PublicKey, r.Tunnel.Peer.PublicKey);
  EXPECT_EQ(p.Endpoint, r.Tunnel.Peer.Endpoint);
  EXPECT_EQ(p.AllowedIPs, r.AllowedIPs);
  EXPECT_EQ(p.Keepalive, 25s);
  EXPECT_EQ(p.Obfuscation, Obfs());
  EXPECT_FALSE(p.Antiloss);

  r.Tunnel.Relay = relay;  // a relay alone asks for no copies
  EXPECT_FALSE(PeerOf(r).Antiloss);

  struct Case {
    std::optional<apitypes::AntilossParams> al;
    std::optional<apitypes::RelayParams> relay;
    std::optional<antiloss::Options> want;
  } cases[] = {
      {std::nullopt, relay, std::nullopt},
      {apitypes::AntilossParams{0}, std::nullopt, antiloss::Options{0ms, 600, 400, {}}},
      {apitypes::AntilossParams{7}, relay, antiloss::Options{7ms, 600, 400, relay.Endpoint}},
  };
  for (const auto& c : cases) EXPECT_EQ(antilossOf(c.al, c.relay), c.want);
}

}  // namespace
}  // namespace velmo::transport
