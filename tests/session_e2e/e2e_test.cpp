// The connection session end to end: the real session (adapter, routes,
// tunnel device, health watch) in the simulator's client namespace against
// the simulated service and its edges (tools/velmo-sim, scenario.json).
//
// Started without the simulator, the program starts one with itself as the
// command, so that it runs inside the client namespace; without root it skips.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "awg/obfuscation.h"
#include "base/strings.h"
#include "desktop/install/update.h"
#include "session/routes.h"
#include "session/session.h"
#include "harness.h"
#include "simctl.h"
#include "testing/netns.h"
#include "wg/protocol/keys.h"

namespace velmo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using session::Event;

// The scenario's places (scenario.json).
const std::string kEdge1 = "ams1", kEdge2 = "waw1", kOnePort = "rix1";
const std::uint16_t kPort = 51820, kAltPort = 51821;
const AddrPort kServerEU = *AddrPort::Parse("198.19.1.10:27015");
const AddrPort kServerEU2 = *AddrPort::Parse("198.19.1.11:27015");
const AddrPort kServerUS = *AddrPort::Parse("198.19.2.10:27015");
const AddrPort kServerOther = *AddrPort::Parse("198.19.9.10:27015");
const Prefix kUS = *Prefix::Parse("198.19.2.0/24");
const IPAddr kClientDirect = *IPAddr::Parse("198.18.0.2");

// The device, registered once per run.
Device* dev = nullptr;

class Env final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* api = std::getenv("VELMO_SIM_API");
    if (!api) return;
    auto d = RegisterDevice(api);
    ASSERT_TRUE(d) << d.error().Text();
    static Device registered;
    registered = std::move(*d);
    dev = &registered;
  }
};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out = out.empty() ? s : Cat(out, ",", s);
  return out;
}

// The virtio header a packet socket with PACKET_VNET_HDR puts in front.
struct VnetHeader {
  std::uint8_t flags, gso_type;
  std::uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
constexpr std::uint8_t kGsoUdpL4 = 5, kGsoEcn = 0x80;

// Records the UDP payloads the client namespace sends, on every interface,
// from a packet socket.
class WireTap {
 public:
  WireTap() {
    // Outgoing packets reach only sockets of every protocol.
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ >= 0) thread_ = std::thread([this] { Loop(); });
  }
  ~WireTap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  std::string Debug() const {
    std::lock_guard lk(mu_);
    std::string out = Cat(sent_.size(), " datagrams:");
    for (std::size_t i = 0; i < sent_.size() && i < 30; ++i) out += Cat(" ", sent_[i].first, "/", sent_[i].second.size());
    return out;
  }
  // What went to an edge's tunnel ports.
  std::vector<std::vector<std::uint8_t>> Sent(const IPAddr& to) const {
    std::lock_guard lk(mu_);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& [a, d] : sent_)
      if (a.Addr() == to.Unmap() && (a.Port() == kPort || a.Port() == kAltPort)) out.push_back(d);
    return out;
  }

 private:
  void Loop() {
    // With a virtio header in front the socket tells the segment size of a
    // packet the kernel has yet to cut (UDP segmentation offload), so each
    // datagram is recorded as it goes on the wire.
    int on = 1;
    bool vnet = ::setsockopt(fd_, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) == 0;
    const std::size_t head = vnet ? sizeof(VnetHeader) : 0;
    std::vector<std::uint8_t> buf(65536 + head);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < static_cast<ssize_t>(head + 28) || from.sll_pkttype != PACKET_OUTGOING ||
          from.sll_protocol != htons(ETH_P_IP))
        continue;
      std::size_t seg = 0;
      if (vnet) {
        VnetHeader v;
        std::memcpy(&v, buf.data(), sizeof v);
        if ((v.gso_type & ~kGsoEcn) == kGsoUdpL4) seg = v.gso_size;
      }
      std::size_t link = from.sll_hatype == ARPHRD_ETHER ? 14 : 0;
      if (static_cast<std::size_t>(got) < head + link + 28) continue;
      const std::uint8_t* ip = buf.data() + head + link;
      std::size_t n = static_cast<std::size_t>(got) - head - link;
      std::size_t ihl = (ip[0] & 15) * 4u;
      if ((ip[0] >> 4) != 4 || ip[9] != 17 || n < ihl + 8) continue;
      std::uint16_t port = static_cast<std::uint16_t>(ip[ihl + 2] << 8 | ip[ihl + 3]);
      AddrPort to(IPAddr::V4(ip[16], ip[17], ip[18], ip[19]), port);
      const std::uint8_t* payload = ip + ihl + 8;
      std::size_t size = n - ihl - 8;
      if (seg == 0) seg = size;
      std::lock_guard lk(mu_);
      for (std::size_t at = 0; at < size; at += seg)
        sent_.emplace_back(to, std::vector<std::uint8_t>(payload + at, payload + std::min(size, at + seg)));
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::pair<AddrPort, std::vector<std::uint8_t>>> sent_;
};

// What the datagrams to an edge were under its settings o: messages, junk
// datagrams (jmin..jmax bytes of no kind) and special junk (a template's
// size, beginning with its fixed bytes); other counts what fits none.
struct WireCount {
  std::size_t initiations = 0, transport = 0, junk = 0, special = 0, other = 0;
};
WireCount Count(const std::vector<std::vector<std::uint8_t>>& sent, const awg::Obfuscation& o) {
  WireCount w;
  for (const auto& d : sent) {
    auto c = awg::Classify(o, d);
    bool special = false;
    for (const auto& t : o.i)
      if (!t.Empty() && d.size() == t.Size() && t.tags[0].kind == awg::JunkTag::Kind::Bytes &&
          std::equal(t.tags[0].bytes.begin(), t.tags[0].bytes.end(), d.begin()))
        special = true;
    if (c.handshake == awg::MsgKind::Initiation) {
      ++w.initiations;
    } else if (c.handshake || c.transport) {
      ++w.transport;
    } else if (special) {
      ++w.special;
    } else if (o.jc > 0 && d.size() >= o.jmin && d.size() <= o.jmax) {
      ++w.junk;
    } else {
      ++w.other;
    }
  }
  return w;
}

class SessionE2E : public SessionTest {
 protected:
  void SetUp() override {
    SetUpSession(dev);
    if (IsSkipped() || HasFatalFailure()) return;
    since = sim->LastSeq();
  }

  session::Options Opts(Events& ev) {
    session::Options o = BaseOptions(*dev, ev);
    o.Request.Hold = true;
    return o;
  }
  // The health probes of the session answered through this edge since the
  // last mark (a reset or a gate change).
  bool Healthy(const std::string& edge, Duration limit = 10s) {
    return Eventually([&] {
      auto g = sim->GateOf(edge, "gateway");
      return g && g->first_reply_ns > 0;
    }, limit);
  }
  // Through the tunnel the server sees the device's tunnel address; directly
  // the client's own.
  bool Tunneled(const AddrPort& server) {
    auto seen = EchoSeen(server);
    return seen && seen->Addr() == dev->address;
  }
  bool Direct(const AddrPort& server) {
    auto seen = EchoSeen(server);
    return seen && seen->Addr() == kClientDirect;
  }
  std::vector<Recorded> Requests(const std::string& path) {
    auto all = sim->Requests(since);
    EXPECT_TRUE(all) << all.error().Text();
    std::vector<Recorded> out;
    if (all)
      for (auto& r : *all)
        if (r.path == path) out.push_back(r);
    return out;
  }
  std::vector<json> Connects(const std::string& when) {
    std::vector<json> out;
    for (const auto& r : Requests("/v1/connect")) {
      json b = json::parse(r.body);
      bool failover = b.contains("exclude_edges"), refresh = b.value("refresh", false);
      std::string kind = refresh ? "refresh" : failover ? "failover" : "start";
      if (when.empty() || kind == when) out.push_back(b);
    }
    return out;
  }

  std::uint64_t since = 0;
};

// The program's release address answers in the client namespace: it names
// the hub, so an update check ends at once instead of waiting on a name
// server the namespace cannot reach.
TEST_F(SessionE2E, TheReleaseAddressNamesTheHub) {
  std::string host(std::string_view(desktop::kReleaseBase).substr(std::string_view("https://").size()));
  host = host.substr(0, host.find('/'));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  ASSERT_EQ(::getaddrinfo(host.c_str(), "443", &hints, &res), 0) << host;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  EXPECT_NE(std::string(std::getenv("VELMO_SIM_API")).find(Cat("//", text, ":")), std::string::npos) << text;
}

TEST_F(SessionE2E, ConnectRoutesAndClose) {
  // Before the session every server answers directly.
  ASSERT_TRUE(Direct(kServerEU));
  ASSERT_TRUE(Direct(kServerUS));

  Events ev;
  auto o = Opts(ev);
  o.Block = {kUS};
  s = Start(o);
  ASSERT_TRUE(s);
  ASSERT_EQ(Joined(ev.Kinds()), "connected");
  auto connected = ev.Wait("connected", 0s);
  EXPECT_EQ(connected->Message, "edge ams1, exit fra-x, wireguard");
  EXPECT_EQ(connected->Route.Edge, kEdge1);
  EXPECT_TRUE(std::filesystem::exists("/sys/class/net/vlmn0")) << "the default adapter name";

  // The request: mode "game", every edge measured, the device's token.
  auto starts = Connects("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["mode"], "game");
  EXPECT_EQ(starts[0]["hold"], true);
  ASSERT_EQ(starts[0]["probes"].size(), 3u);
  EXPECT_EQ(starts[0]["probes"][0]["edge"], kEdge1);
  EXPECT_EQ(starts[0]["probes"][1]["edge"], kOnePort);
  EXPECT_EQ(starts[0]["probes"][2]["edge"], kEdge2);
  EXPECT_EQ(Requests("/v1/connect")[0].token, dev->id.Token);

  // The game's region goes through the tunnel, the blocked one nowhere, the
  // rest of the world directly.
  EXPECT_TRUE(Tunneled(kServerEU));
  EXPECT_TRUE(Tunneled(kServerEU2));
  EXPECT_FALSE(EchoSeen(kServerUS, 3)) << "a blocked prefix answered";
  EXPECT_TRUE(Direct(kServerOther));
  EXPECT_TRUE(s->Tunneled(kServerEU.Addr()));
  EXPECT_TRUE(s->Tunneled(kServerEU.Addr().Map()));
  EXPECT_TRUE(s->Tunneled(kServerUS.Addr()));  // routed into the adapter, to be dropped there
  EXPECT_FALSE(s->Tunneled(kServerOther.Addr()));
  EXPECT_GT(s->Packets()[kServerEU.Addr()], 0u);
  EXPECT_TRUE(Healthy(kEdge1));
  auto stats = s->Stats();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->RxBytes, 0u);

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
  EXPECT_TRUE(s->Close(*ctx));
  s.reset();
  EXPECT_EQ(Requests("/v1/disconnect").size(), 1u);
  EXPECT_EQ(Joined(ev.Kinds()), "connected");
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/vlmn0")) << "the adapter outlived the session";
  EXPECT_TRUE(Direct(kServerEU));
  EXPECT_TRUE(Direct(kServerUS));
}

TEST_F(SessionE2E, PortSwitchAndTheNextSessionStartsThere) {
  ASSERT_TRUE(sim->SetGate(kEdge1, "endpoint", true));
  Events ev;
  auto o = Opts(ev);
  o.ConnectTimeout = 6s;
  s = Start(o);
  ASSERT_TRUE(s);
  std::size_t at = 0;
  auto port = ev.Wait("port", 10s, 0, &at);
  ASSERT_TRUE(port) << Joined(ev.Kinds());
  EXPECT_EQ(port->From, kPort);
  EXPECT_EQ(port->To, kAltPort);
  EXPECT_EQ(port->Message, "edge ams1: port 51820 → 51821");
  auto ok = ev.Wait("port_ok", 10s, at);
  ASSERT_TRUE(ok) << Joined(ev.Kinds());
  EXPECT_EQ(ok->From, 0);
  EXPECT_EQ(ok->To, kAltPort);
  EXPECT_EQ(ok->Message, "edge ams1 answers on port 51821");
  EXPECT_TRUE(Tunneled(kServerEU));
  EXPECT_EQ(session::portHint.load(), 1);
  EXPECT_EQ(Joined(ev.Kinds()), "connected,port,port_ok");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
  ASSERT_TRUE(s->Close(*ctx));
  s.reset();

  // The next session goes straight to the port that answered: its first
  // round answers there, with no switch and nothing sent to the silent port.
  auto before = sim->GateOf(kEdge1, "endpoint");
  ASSERT_TRUE(before);
  Events ev2;
  s = Start(Opts(ev2));
  ASSERT_TRUE(s);
  auto ok2 = ev2.Wait("port_ok", 60s);
  ASSERT_TRUE(ok2) << Joined(ev2.Kinds());
  EXPECT_EQ(ok2->To, kAltPort);
  EXPECT_TRUE(Tunneled(kServerEU));
  EXPECT_EQ(Joined(ev2.Kinds()), "connected,port_ok");
  auto after = sim->GateOf(kEdge1, "endpoint");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->dropped, before->dropped);
}

TEST_F(SessionE2E, StartFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string script;
    std::string ifname;
    std::string code, text;  // the error's service code, the start of its text
    std::size_t disconnects;
  } cases[] = {
      {"refused connect", R"({"path":"/v1/connect","status":403,"code":"account_blocked","message":"no"})", "", "account_blocked",
       "account_blocked: no", 0},
      {"adapter not made", "", "name-too-long-for-an-adapter", "", "create TUN: tun: bad interface name", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim->Reset());
    since = sim->LastSeq();
    if (!c.script.empty()) {
      ASSERT_TRUE(sim->Script(c.script));
    }
    Events ev;
    auto o = Opts(ev);
    o.IfName = c.ifname;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 45s);
    auto r = session::Start(*ctx, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(apiclient::Code(r.error()), c.code);
    EXPECT_TRUE(r.error().Text().starts_with(c.text)) << r.error().Text();
    EXPECT_EQ(Requests("/v1/connect").size(), 1u);
    EXPECT_EQ(Requests("/v1/disconnect").size(), c.disconnects);
    EXPECT_TRUE(ev.Kinds().empty());
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/vlmn0"));
    EXPECT_TRUE(Direct(kServerEU));
  }
}

TEST_F(SessionE2E, CloseReportsAFailedDisconnectAndStillTearsDown) {
  ASSERT_TRUE(sim->Script(R"({"path":"/v1/disconnect","status":500,"code":"oops"})"));
  Events ev;
  s = Start(Opts(ev));
  ASSERT_TRUE(s);
  ASSERT_TRUE(Tunneled(kServerEU));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
  auto closed = s->Close(*ctx);
  s.reset();
  ASSERT_FALSE(closed);
  EXPECT_EQ(apiclient::Code(closed.error()), "oops");
  EXPECT_FALSE(std::filesystem::exists("/sys/class/net/vlmn0"));
  EXPECT_TRUE(Direct(kServerEU));
}

// An edge with one port: a round that never answers goes straight to a
// failover, and the port that answered last (the alternative one) is where
// the failover starts on the next edge.
TEST_F(SessionE2E, OnePortEdgeFailsOverAndTheHintCarriesOver) {
  session::portHint.store(1);
  ASSERT_TRUE(sim->SetGate(kOnePort, "endpoint", true));
  Events ev;
  auto o = Opts(ev);
  o.Request.Edge = kOnePort;
  o.ConnectTimeout = 1s;
  s = Start(o);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Route().Edge, kOnePort);
  auto failover = ev.Wait("failover", 60s);
  ASSERT_TRUE(failover) << Joined(ev.Kinds());
  EXPECT_EQ(failover->Route.Edge, kEdge1);
  auto ok = ev.Wait("port_ok", 60s);
  ASSERT_TRUE(ok) << Joined(ev.Kinds());
  EXPECT_EQ(ok->To, kAltPort);
  // The new edge's first answer ends what "degraded" began.
  EXPECT_TRUE(ev.Wait("recovered", 60s)) << Joined(ev.Kinds());
  EXPECT_EQ(Joined(ev.Kinds()), "connected,degraded,failover,port_ok,recovered");
  // The one-port edge was tried on its only port despite the hint.
  auto g = sim->GateOf(kOnePort, "endpoint");
  ASSERT_TRUE(g);
  EXPECT_GT(g->dropped, 0u);
  EXPECT_TRUE(Tunneled(kServerEU));
}

TEST_F(SessionE2E, FailoverToTheOtherEdge) {
  Events ev;
  s = Start(Opts(ev));
  ASSERT_TRUE(s);
  ASSERT_TRUE(Healthy(kEdge1));
  since = sim->LastSeq();
  ASSERT_TRUE(sim->SetGate(kEdge1, "gateway", true));

  auto degraded = ev.Wait("degraded", 60s);
  ASSERT_TRUE(degraded) << Joined(ev.Kinds());
  EXPECT_EQ(degraded->Message, "no answer from edge ams1");
  EXPECT_EQ(degraded->Route.Edge, kEdge1);
  auto failover = ev.Wait("failover", 60s);
  ASSERT_TRUE(failover) << Joined(ev.Kinds());
  EXPECT_EQ(failover->Message, "edge ams1 → waw1, exit fra-x");
  EXPECT_EQ(failover->Route.Edge, kEdge2);
  EXPECT_FALSE(failover->Relay);
  EXPECT_EQ(s->Route().Edge, kEdge2);
  // The new edge speaks AmneziaWG where the first spoke plain WireGuard.
  EXPECT_TRUE(s->Response().Tunnel.Obfuscation.Enabled());

  // The failover asked for any edge but the silent one and measured only the others.
  auto asked = Connects("failover");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["exclude_edges"], json({kEdge1}));
  EXPECT_FALSE(asked[0].contains("edge"));
  ASSERT_EQ(asked[0]["probes"].size(), 2u);
  EXPECT_EQ(asked[0]["probes"][0]["edge"], kOnePort);
  EXPECT_EQ(asked[0]["probes"][1]["edge"], kEdge2);

  // Health answers through the new edge, and the game's traffic goes there
  // with the same tunnel address.
  EXPECT_TRUE(Healthy(kEdge2));
  auto through = sim->GateOf(kEdge2, "endpoint");
  ASSERT_TRUE(through);
  EXPECT_TRUE(Tunneled(kServerEU));
  auto later = sim->GateOf(kEdge2, "endpoint");
  ASSERT_TRUE(later);
  EXPECT_GT(later->forwarded, through->forwarded);
  EXPECT_TRUE(ev.Wait("recovered", 60s)) << Joined(ev.Kinds());
  EXPECT_EQ(Joined(ev.Kinds()), "connected,degraded,failover,recovered");
}

// From an AmneziaWG edge to a plain WireGuard one: after the failover the
// device sends the new edge plain WireGuard only, no junk and no templates.
TEST_F(SessionE2E, FailoverFromAmneziaWGToPlainWireGuardOnTheWire) {
  Events ev;
  auto o = Opts(ev);
  o.Request.Edge = kEdge2;
  s = Start(o);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Route().Edge, kEdge2);
  ASSERT_TRUE(Healthy(kEdge2));
  ASSERT_TRUE(sim->SetGate(kOnePort, "all", true));  // so that ams1 is taken
  WireTap tap;
  ASSERT_TRUE(tap.Ok());
  ASSERT_TRUE(sim->SetGate(kEdge2, "gateway", true));
  auto failover = ev.Wait("failover", 60s);
  ASSERT_TRUE(failover) << Joined(ev.Kinds());
  ASSERT_EQ(failover->Route.Edge, kEdge1);
  ASSERT_FALSE(s->Response().Tunnel.Obfuscation.Enabled());
  EXPECT_TRUE(Healthy(kEdge1));
  EXPECT_TRUE(Tunneled(kServerEU));
  WireCount w = Count(tap.Sent(s->Response().Tunnel.Peer.Endpoint.Addr()), awg::Obfuscation{});
  EXPECT_GE(w.initiations, 1u) << tap.Debug() << " to " << s->Response().Tunnel.Peer.Endpoint.ToString();
  EXPECT_GT(w.transport, 0u);
  EXPECT_EQ(w.junk + w.special + w.other, 0u) << "junk " << w.junk << ", special " << w.special << ", other " << w.other;
}

// Between two AmneziaWG edges with other settings and templates: the new
// edge sees its own junk, template and message types, nothing of the old.
TEST_F(SessionE2E, FailoverBetweenAmneziaWGEdgesOnTheWire) {
  Events ev;
  auto o = Opts(ev);
  o.Request.Edge = kEdge2;
  s = Start(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Healthy(kEdge2));
  ASSERT_TRUE(sim->SetGate(kEdge1, "all", true));  // so that rix1 is taken
  WireTap tap;
  ASSERT_TRUE(tap.Ok());
  ASSERT_TRUE(sim->SetGate(kEdge2, "gateway", true));
  auto failover = ev.Wait("failover", 60s);
  ASSERT_TRUE(failover) << Joined(ev.Kinds());
  ASSERT_EQ(failover->Route.Edge, kOnePort);
  auto rix = awg::ObfuscationOf(s->Response().Tunnel.Obfuscation);
  ASSERT_TRUE(rix) << rix.error().Text();
  EXPECT_TRUE(Healthy(kOnePort));
  EXPECT_TRUE(Tunneled(kServerEU));
  auto sent = tap.Sent(s->Response().Tunnel.Peer.Endpoint.Addr());
  WireCount w = Count(sent, *rix);
  EXPECT_GE(w.initiations, 1u);
  EXPECT_GT(w.transport, 0u);
  EXPECT_GE(w.special, w.initiations);  // one template ahead of each initiation
  std::string sizes;
  for (const auto& d : sent) sizes += Cat(" ", d.size());
  sizes += Cat(" (jc ", rix->jc, ", jmin ", rix->jmin, ", jmax ", rix->jmax, ")");
  EXPECT_EQ(w.junk, w.initiations * rix->jc) << "sizes:" << sizes;
  EXPECT_EQ(w.other, 0u) << "sizes:" << sizes;
  for (const auto& d : sent)  // the old edge's template begins with c0 ff ee
    EXPECT_FALSE(d.size() >= 3 && d[0] == 0xc0 && d[1] == 0xff && d[2] == 0xee);
}

TEST_F(SessionE2E, FailedFailoversKeepTheEdge) {
  struct Case {
    const char* name;
    std::string script;
    std::string code;
    int reauths;
  } cases[] = {
      {"another tunnel address", R"({"path":"/v1/connect","when":"failover","readdress":"10.77.0.99/24"})", "readdressed", 0},
      {"account blocked", R"({"path":"/v1/connect","when":"failover","status":403,"code":"account_blocked"})", "account_blocked", 0},
      {"unauthorized again after registering",
       R"({"path":"/v1/connect","when":"failover","status":401,"code":"unauthorized","times":2})", "unauthorized", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim->Reset());
    ASSERT_TRUE(sim->Script(c.script));
    Events ev;
    auto o = Opts(ev);
    std::atomic<int> reauths{0};
    o.Reauth = [&reauths](const Context&) -> Result<void> {
      ++reauths;
      return Ok();
    };
    s = Start(o);
    ASSERT_TRUE(s);
    ASSERT_TRUE(Healthy(kEdge1));
    ASSERT_TRUE(sim->SetGate(kEdge1, "gateway", true));
    auto failed = ev.Wait("failover_failed", 60s);
    ASSERT_TRUE(failed) << Joined(ev.Kinds());
    EXPECT_EQ(failed->Code, c.code);
    EXPECT_EQ(reauths.load(), c.reauths);
    EXPECT_EQ(failed->Route.Edge, kEdge1);
    EXPECT_FALSE(failed->Relay);
    // The edge comes back before the next try: the session stays there,
    // with its address and routes.
    ASSERT_TRUE(sim->SetGate(kEdge1, "gateway", false));
    EXPECT_TRUE(Healthy(kEdge1));
    EXPECT_EQ(s->Route().Edge, kEdge1);
    EXPECT_EQ(s->Response().Tunnel.Address.Addr(), dev->address);
    EXPECT_TRUE(Tunneled(kServerEU));
    // The first round that hears the edge again says so.
    EXPECT_TRUE(ev.Wait("recovered", 60s)) << Joined(ev.Kinds());
    EXPECT_EQ(Joined(ev.Kinds()), "connected,degraded,failover_failed,recovered");
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
    ASSERT_TRUE(s->Close(*ctx));
    s.reset();
  }
}

TEST_F(SessionE2E, UnauthorizedFailoverRegistersOnceAndRetries) {
  ASSERT_TRUE(sim->Script(R"({"path":"/v1/connect","when":"failover","status":401,"code":"unauthorized"})"));
  Events ev;
  auto o = Opts(ev);
  std::shared_ptr<apiclient::Client> api = o.API;
  std::atomic<int> reauths{0};
  std::string fresh;
  o.Reauth = [&](const Context&) -> Result<void> {
    ++reauths;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
    auto reg = api->RegisterWithSession(*ctx, "e2e-account", dev->id.PublicKey, "e2e");
    if (!reg) return Fail(reg.error());
    fresh = reg->Token;
    api->SetToken(reg->Token);
    return Ok();
  };
  s = Start(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Healthy(kEdge1));
  since = sim->LastSeq();
  ASSERT_TRUE(sim->SetGate(kEdge1, "gateway", true));
  auto failover = ev.Wait("failover", 60s);
  ASSERT_TRUE(failover) << Joined(ev.Kinds());
  EXPECT_EQ(failover->Route.Edge, kEdge2);
  EXPECT_EQ(reauths.load(), 1);
  auto asked = Requests("/v1/connect");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].status, 401);
  EXPECT_EQ(asked[1].status, 200);
  EXPECT_EQ(asked[0].body, asked[1].body);  // the same request, sent again
  EXPECT_EQ(asked[1].token, fresh);
  EXPECT_TRUE(Healthy(kEdge2));
  EXPECT_TRUE(ev.Wait("recovered", 60s)) << Joined(ev.Kinds());
  EXPECT_EQ(Joined(ev.Kinds()), "connected,degraded,failover,recovered");
}

TEST_F(SessionE2E, CloseDuringASlowFailover) {
  ASSERT_TRUE(sim->Script(R"({"path":"/v1/connect","when":"failover","delay_ms":20000})"));
  Events ev;
  s = Start(Opts(ev));
  ASSERT_TRUE(s);
  ASSERT_TRUE(Healthy(kEdge1));
  ASSERT_TRUE(sim->SetGate(kEdge1, "gateway", true));
  ASSERT_TRUE(ev.Wait("degraded", 60s)) << Joined(ev.Kinds());
  // Wait until the failover's request is with the service.
  ASSERT_TRUE(Eventually([&] { return !Connects("failover").empty(); }, 60s));

  auto t0 = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
  EXPECT_TRUE(s->Close(*ctx));
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s) << "Close waited for the slow answer";
  EXPECT_EQ(ev.Count("failover_failed"), 1u);
  auto failed = ev.Wait("failover_failed", 0s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Code, "");
  EXPECT_EQ(Joined(ev.Kinds()), "connected,degraded,failover_failed");
  EXPECT_EQ(Requests("/v1/disconnect").size(), 1u);
}

// Close behind a refresh whose answer the service holds, and behind a
// failover's re-registration that takes its time: Close cancels what it
// waits for, tells the service within its own deadline and tears down.
TEST_F(SessionE2E, CloseBehindASlowChangeStillTellsTheService) {
  for (const bool refresh : {true, false}) {
    SCOPED_TRACE(refresh ? "refresh" : "re-registration");
    ASSERT_TRUE(sim->Reset());
    since = sim->LastSeq();
    if (refresh) ASSERT_TRUE(sim->Script(R"({"path":"/v1/connect","when":"refresh","delay_ms":12000})"));
    else ASSERT_TRUE(sim->Script(R"({"path":"/v1/connect","when":"failover","status":401,"code":"unauthorized"})"));
    Events ev;
    auto o = Opts(ev);
    std::atomic<bool> reauthing{false};
    o.Reauth = [&](const Context& ctx) -> Result<void> {
      reauthing = true;
      ctx.WaitFor(15s);  // the App's bound on a re-registration
      return ctx.Done() ? Fail(ctx.Err()) : Ok();
    };
    s = Start(o);
    ASSERT_TRUE(s);
    ASSERT_TRUE(Healthy(kEdge1));
    std::thread changer;
    if (refresh) {
      changer = std::thread([&] { (void)s->RefreshApps(*Context::Background(), {}, std::nullopt); });
      ASSERT_TRUE(Eventually([&] { return !Connects("refresh").empty(); }, 10s));
    } else {
      ASSERT_TRUE(sim->SetGate(kEdge1, "gateway", true));
      ASSERT_TRUE(Eventually([&] { return reauthing.load(); }, 20s));
    }
    auto t0 = std::chrono::steady_clock::now();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s);
    (void)s->Close(*ctx);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cancel();
    if (changer.joinable()) changer.join();
    s.reset();
    const auto connects = Requests("/v1/connect").size(), disconnects = Requests("/v1/disconnect").size();
    std::printf("Close(2 s) behind a %s: %.2f s, %zu connects, %zu disconnects\n",
                refresh ? "refresh held 12 s" : "re-registration of 15 s", took, connects, disconnects);
    EXPECT_EQ(disconnects, 1u);
    EXPECT_FALSE(std::filesystem::exists("/sys/class/net/vlmn0"));
  }
}

TEST_F(SessionE2E, RefreshOnTheSameEdgeAndOnANewOne) {
  Events ev;
  auto o = Opts(ev);
  o.Request.Game.clear();
  o.Request.Region.clear();
  o.Request.Apps = {{"arena", "eu", ""}};
  s = Start(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Direct(kServerUS));

  // Same edge, one more target: only its prefixes and routes change.
  std::vector<apitypes::AppTarget> both = {{"arena", "eu", ""}, {"arena", "us", ""}};
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 45s);
  auto r1 = s->RefreshApps(*ctx, {{"arena", "eu", ""}}, both);
  ASSERT_TRUE(r1.New) << r1.New.error().Text();
  EXPECT_EQ(r1.Old.Route.Edge, kEdge1);
  EXPECT_EQ(r1.New->Route.Edge, kEdge1);
  EXPECT_TRUE(Tunneled(kServerUS));
  EXPECT_TRUE(Tunneled(kServerEU));
  EXPECT_EQ(s->Apps(), both);
  auto refresh = Connects("refresh");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0]["keep"], json::parse(R"([{"game":"arena","region":"eu"}])"));
  EXPECT_EQ(refresh[0]["apps"].size(), 2u);

  // The service moves the session to another edge: the peer follows.
  ASSERT_TRUE(sim->Script(R"({"path":"/v1/connect","when":"refresh","edge":"waw1"})"));
  auto through = sim->GateOf(kEdge2, "endpoint");
  ASSERT_TRUE(through);
  auto r2 = s->RefreshApps(*ctx, {}, std::nullopt);
  ASSERT_TRUE(r2.New) << r2.New.error().Text();
  EXPECT_EQ(r2.New->Route.Edge, kEdge2);
  EXPECT_EQ(s->Route().Edge, kEdge2);
  EXPECT_EQ(s->Apps(), both);  // absent apps keep the list
  EXPECT_TRUE(Tunneled(kServerEU));
  EXPECT_TRUE(Healthy(kEdge2));
  auto later = sim->GateOf(kEdge2, "endpoint");
  ASSERT_TRUE(later);
  EXPECT_GT(later->forwarded, through->forwarded);

  // An empty list is a list: the targets go and their prefixes with them.
  auto r3 = s->RefreshApps(*ctx, {}, std::vector<apitypes::AppTarget>{});
  ASSERT_TRUE(r3.New) << r3.New.error().Text();
  EXPECT_TRUE(s->Apps().empty());
  EXPECT_TRUE(Direct(kServerEU));
  EXPECT_TRUE(Direct(kServerUS));
  EXPECT_EQ(Joined(ev.Kinds()), "connected");
}

TEST_F(SessionE2E, HoldKeepsAddressesOutOfTheTunnel) {
  Events ev;
  auto o = Opts(ev);
  o.Hold = [] { return std::vector<IPAddr>{kServerEU2.Addr()}; };
  s = Start(o);
  ASSERT_TRUE(s);
  EXPECT_TRUE(Tunneled(kServerEU));
  EXPECT_TRUE(Direct(kServerEU2));
  EXPECT_FALSE(s->Tunneled(kServerEU2.Addr()));

  auto changed = s->SetHold({kServerEU2.Addr(), kServerEU.Addr()});
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(Direct(kServerEU));
  EXPECT_TRUE(Direct(kServerEU2));
  // The same addresses in another order change nothing.
  auto same = s->SetHold({kServerEU.Addr(), kServerEU2.Addr()});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_TRUE(Direct(kServerEU));
  // An address outside every allowed prefix leaves the routes as they are.
  auto outside = s->SetHold({kServerEU.Addr(), kServerEU2.Addr(), kServerOther.Addr()});
  ASSERT_TRUE(outside);
  EXPECT_FALSE(*outside);
  auto none = s->SetHold({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);
  EXPECT_TRUE(Tunneled(kServerEU));
  EXPECT_TRUE(Tunneled(kServerEU2));
}

// From the moment an edge goes silent to the first health probe answered
// through the other edge, over many failovers; figures go to a file. Run
// with --gtest_also_run_disabled_tests (bench_failover.sh).
TEST_F(SessionE2E, DISABLED_BenchFailover) {
  int rounds = 20;
  if (const char* n = std::getenv("VELMO_BENCH_FAILOVERS")) rounds = static_cast<int>(ParseUint(n).value_or(20));
  std::string out = std::getenv("VELMO_BENCH_OUT") ? std::getenv("VELMO_BENCH_OUT") : "build/bench/failover.txt";
  Events ev;
  s = Start(Opts(ev));
  ASSERT_TRUE(s);
  ASSERT_TRUE(Healthy(kEdge1));
  std::vector<double> ms;
  std::string on = kEdge1, other = kEdge2;
  for (int i = 0; i < rounds; ++i) {
    std::size_t before = ev.Kinds().size();
    ASSERT_TRUE(sim->SetGate(other, "all", false));
    auto at = sim->SetGate(on, "all", true);
    ASSERT_TRUE(at);
    ASSERT_TRUE(ev.Wait("failover", 20s, before)) << "round " << i << ": " << Joined(ev.Kinds());
    ASSERT_TRUE(Healthy(other)) << "round " << i;
    auto g = sim->GateOf(other, "gateway");
    ASSERT_TRUE(g);
    ms.push_back(static_cast<double>(g->first_reply_ns - *at) / 1e6);
    std::swap(on, other);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  double median = sorted.size() % 2 ? sorted[sorted.size() / 2] : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  std::ofstream f(out, std::ios::trunc);
  f << "failover: silent edge to the first health answer through the other edge\n";
  f << "failovers " << ms.size() << "\nmedian_ms " << FormatDouble(median) << "\nworst_ms " << FormatDouble(sorted.back())
    << "\nbest_ms " << FormatDouble(sorted.front()) << "\nall_ms";
  for (double m : ms) f << ' ' << FormatDouble(m);
  f << '\n';
  std::printf("failover median %.0f ms, worst %.0f ms over %zu (%s)\n", median, sorted.back(), ms.size(), out.c_str());
}

}  // namespace
}  // namespace velmo::e2e

// Without the simulator around it, the program runs itself inside one.
int main(int argc, char** argv) {
  if (!std::getenv("VELMO_SIM_API") && velmo::testing::CanUseNetns()) {
    return velmo::e2e::RunInsideSim(VELMO_SIM_PATH, VELMO_E2E_SCENARIO, argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velmo::e2e::Env);
  return RUN_ALL_TESTS();
}
