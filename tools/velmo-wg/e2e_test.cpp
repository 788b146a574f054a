// velmo-wg end to end: two network namespaces joined by a veth pair, a tunnel
// daemon in each, traffic through the tunnel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "e2e.h"

namespace velmo::wge2e {
namespace {

using testing::Netns;
using testing::Process;

const std::string kVelmo = VELMO_WG_BIN;
const std::string kWgGo = "wireguard-go";
constexpr std::uint16_t kPortA = 41001, kPortB = 41002;

bool Have(const std::string& bin) {
  auto r = testing::Run({"sh", "-c", "command -v " + bin});
  return r && r->status == 0;
}

// Two namespaces: a at 10.77.0.1, b at 10.77.0.2 on the veth; tunnel
// addresses 10.78.0.1 and 10.78.0.2.
struct Net {
  // Members are destroyed in reverse order, so the veth goes before the namespaces it joins, and
  // the destructor's body releases the daemons before either.
  std::unique_ptr<Netns> a, b;
  std::unique_ptr<testing::Veth> veth;
  std::string ifa, ifb;
  Keypair ka = NewKeypair(), kb = NewKeypair();
  std::unique_ptr<Process> da, db;
  std::string keydir;

  ~Net() {
    da.reset();
    db.reset();
    if (!keydir.empty()) (void)testing::Run({"rm", "-rf", keydir});
  }

  // Fatal assertions return only from the function they are in, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE; without it a test would run on with null pointers. Keep tags short:
  // Linux limits interface names to 15 characters.
  void Make(const std::string& tag) {
    auto na = Netns::Create(testing::UniqueName(tag + "a"));
    ASSERT_TRUE(na) << na.error().Text();
    a = std::move(*na);
    auto nb = Netns::Create(testing::UniqueName(tag + "b"));
    ASSERT_TRUE(nb) << nb.error().Text();
    b = std::move(*nb);
    auto v = testing::Veth::Create(*a, testing::UniqueName(tag + "va"), "10.77.0.1/24", *b,
                                   testing::UniqueName(tag + "vb"), "10.77.0.2/24");
    ASSERT_TRUE(v) << v.error().Text();
    veth = std::move(*v);
    ifa = testing::UniqueName(tag + "wa");
    ifb = testing::UniqueName(tag + "wb");
    char tmpl[] = "/tmp/velmo-e2e-XXXXXX";
    // mkdtemp writes the chosen name into tmpl, which must therefore be a writable array, and
    // gives the directory mode 0700, which matters as private keys are stored in it.
    keydir = ::mkdtemp(tmpl);
  }

  void Start(const std::string& bin_a, const std::string& bin_b) {
    auto pa = StartDaemon(*a, bin_a, ifa);
    ASSERT_TRUE(pa) << pa.error().Text();
    da = std::move(*pa);
    auto pb = StartDaemon(*b, bin_b, ifb);
    ASSERT_TRUE(pb) << pb.error().Text();
    db = std::move(*pb);
    // A TUN device exists only once its daemon runs, so the addresses come after both starts. Each
    // /24 also brings the route that sends 10.78.0.x into the tunnel.
    for (auto [ns, ifn, addr] : {std::tuple{a.get(), ifa, "10.78.0.1/24"}, std::tuple{b.get(), ifb, "10.78.0.2/24"}}) {
      ASSERT_TRUE(ns->RunOk({"ip", "addr", "add", addr, "dev", ifn}));
      ASSERT_TRUE(ns->RunOk({"ip", "link", "set", ifn, "up"}));
    }
  }

  std::string KeyFile(const Keypair& k) {
    std::string path = keydir + "/" + k.pub_hex.substr(0, 8);
    // The temporary stream closes at the end of this statement, so the key is written out before
    // wg reads it. The name comes from the public key, which keeps the two sides' files apart.
    std::ofstream(path) << k.priv_b64 << "\n";
    return path;
  }

  // Configures one side with the wg tool: own key and port, the other side
  // as its peer, with the peer's endpoint when given.
  void WgSet(Netns& ns, const std::string& ifn, const Keypair& self, std::uint16_t port, const Keypair& peer,
             const std::string& peer_ip, const std::string& endpoint) {
    std::vector<std::string> cmd = {"wg", "set", ifn, "private-key", KeyFile(self), "listen-port", std::to_string(port),
                                    "peer", peer.pub_b64, "allowed-ips", peer_ip + "/32"};
    // Without an endpoint this side can't open the handshake and has to learn the address from the
    // peer's first valid datagram; tests choose the initiator this way.
    if (!endpoint.empty()) {
      cmd.push_back("endpoint");
      cmd.push_back(endpoint);
    }
    auto r = ns.RunOk(cmd);
    ASSERT_TRUE(r) << r.error().Text();
  }

  bool Ping(Netns& from, const std::string& to, int count = 3) {
    // ping exits with 0 after a single reply, so a packet lost while the handshake runs doesn't
    // fail the check.
    auto r = from.Run({"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", to}, std::chrono::seconds(30));
    return r && r->status == 0;
  }
};

// A TCP transfer with iperf3 through the tunnel, each way.
void Transfer(Netns& client, Netns& server, const std::string& server_ip) {
  for (bool reverse : {false, true}) {
    auto srv = server.Start({"iperf3", "-s", "-1", "-B", server_ip, "-p", "5201"});
    ASSERT_TRUE(srv);
    Result<testing::CommandResult> r;
    // The server may not be listening yet, so the client is tried up to 20 times with a 100 ms
    // pause before each; the last result is judged below.
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::vector<std::string> cmd = {"iperf3", "-c", server_ip, "-p", "5201", "-n", "8M"};
      if (reverse) cmd.push_back("-R");
      r = client.Run(cmd, std::chrono::seconds(60));
      if (r && r->status == 0) break;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << (reverse ? "reverse: " : "") << r->output << (*srv)->Output();
  }
}

bool Ready() {
  return testing::CanUseNetns() && Have("wg") && Have("wireguard-go") && Have("iperf3") && Have("ping");
}

class Interop : public ::testing::TestWithParam<bool> {};

// velmo-wg in a, wireguard-go in b, configured with the wg tool; the
// parameter says whether velmo-wg starts the handshake.
TEST_P(Interop, PingAndTransferBothWays) {
  if (!Ready()) GTEST_SKIP() << "needs root, wg, wireguard-go, iperf3 and ping";
  bool ours_initiates = GetParam();
  Net n;
  ASSERT_NO_FATAL_FAILURE(n.Make(ours_initiates ? "wi" : "wr"));
  ASSERT_NO_FATAL_FAILURE(n.Start(kVelmo, kWgGo));
  ASSERT_NO_FATAL_FAILURE(n.WgSet(*n.a, n.ifa, n.ka, kPortA, n.kb, "10.78.0.2",
                                  ours_initiates ? Cat("10.77.0.2:", kPortB) : ""));
  ASSERT_NO_FATAL_FAILURE(n.WgSet(*n.b, n.ifb, n.kb, kPortB, n.ka, "10.78.0.1",
                                  ours_initiates ? "" : Cat("10.77.0.1:", kPortA)));
  // The first ping must leave from the side that knows an endpoint; after that handshake the other
  // side has learnt its own and both directions work.
  Netns& first = ours_initiates ? *n.a : *n.b;
  EXPECT_TRUE(n.Ping(first, ours_initiates ? "10.78.0.2" : "10.78.0.1")) << n.da->Output();
  EXPECT_TRUE(n.Ping(*n.b, "10.78.0.1"));
  EXPECT_TRUE(n.Ping(*n.a, "10.78.0.2"));
  ASSERT_NO_FATAL_FAILURE(Transfer(*n.a, *n.b, "10.78.0.2"));

  // The wg tool reads our state: the peer, its endpoint, a handshake and
  // megabytes both ways.
  auto dump = n.a->RunOk({"wg", "show", n.ifa, "dump"});
  ASSERT_TRUE(dump) << dump.error().Text();
  auto lines = Split(TrimSpace(*dump), '\n');
  ASSERT_EQ(lines.size(), 2u) << *dump;
  auto dev = Split(lines[0], '\t');
  ASSERT_EQ(dev.size(), 4u);
  EXPECT_EQ(dev[1], n.ka.pub_b64);
  EXPECT_EQ(dev[2], std::to_string(kPortA));
  auto peer = Split(lines[1], '\t');
  ASSERT_EQ(peer.size(), 8u) << lines[1];
  EXPECT_EQ(peer[0], n.kb.pub_b64);
  // When wireguard-go starts the handshake, this endpoint was never configured but learnt from its
  // datagrams.
  EXPECT_EQ(peer[2], Cat("10.77.0.2:", kPortB));
  EXPECT_EQ(peer[3], "10.78.0.2/32");
  EXPECT_GT(ParseUint(peer[4]).value_or(0), 0u);  // latest handshake
  // 4u << 20 is 4 MiB, half of the 8M that Transfer sends each way, so the check doesn't depend on
  // the exact count.
  EXPECT_GT(ParseUint(peer[5]).value_or(0), 4u << 20);  // received
  EXPECT_GT(ParseUint(peer[6]).value_or(0), 4u << 20);  // sent
  EXPECT_TRUE(n.da->Running());
}

INSTANTIATE_TEST_SUITE_P(VelmoAndWireguardGo, Interop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OursInitiates" : "OursResponds"; });

// wireguard-go in a reaches velmo-wg in b through a relay in a; the relay
// changes its source port (roaming), then replays and forges datagrams.
TEST(VelmoRoaming, EndpointFollowsAndReplaysAndJunkGetNoAnswer) {
  if (!Ready()) GTEST_SKIP() << "needs root, wg, wireguard-go, iperf3 and ping";
  Net n;
  ASSERT_NO_FATAL_FAILURE(n.Make("rm"));
  ASSERT_NO_FATAL_FAILURE(n.Start(kWgGo, kVelmo));
  // a sends to port 7000 and b sees the datagrams coming from 7001, which is the endpoint b has to
  // learn, as it is configured without one.
  auto relay = Relay::Start(*n.a, IPAddr::V4(10, 77, 0, 1), 7000, 7001, AddrPort(IPAddr::V4(10, 77, 0, 2), kPortB));
  ASSERT_TRUE(relay) << relay.error().Text();
  ASSERT_NO_FATAL_FAILURE(n.WgSet(*n.a, n.ifa, n.ka, kPortA, n.kb, "10.78.0.2", "10.77.0.1:7000"));
  ASSERT_NO_FATAL_FAILURE(n.WgSet(*n.b, n.ifb, n.kb, kPortB, n.ka, "10.78.0.1", ""));
  ASSERT_TRUE(n.Ping(*n.a, "10.78.0.2")) << n.db->Output();
  EXPECT_EQ(GetValue(UapiGet(n.ifb).value_or(""), "endpoint"), "10.77.0.1:7001");

  ASSERT_TRUE((*relay)->MoveRight(7002));
  EXPECT_TRUE(n.Ping(*n.a, "10.78.0.2"));
  EXPECT_EQ(GetValue(UapiGet(n.ifb).value_or(""), "endpoint"), "10.77.0.1:7002");
  EXPECT_TRUE(n.Ping(*n.b, "10.78.0.1"));  // answers go to the new port

  // Everything the relay carried towards b, sent again from another port,
  // and datagrams of every interesting length: no answer, no roaming.
  std::vector<std::vector<std::uint8_t>> junk;
  for (auto& s : (*relay)->Taken())
    if (s.from_left) {
      junk.push_back(s.bytes);
      // The first 40 bytes alone keep a genuine header but lose the rest, so the datagram can no
      // longer authenticate.
      if (s.bytes.size() > 40) junk.push_back(std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.begin() + 40));
    }
  // With an empty capture, getting no answers below would prove nothing about replays.
  ASSERT_GT(junk.size(), 6u);
  std::uint32_t seed = 12345;
  // Lengths lie on and around WireGuard's message sizes: 32 for an empty data message, 64 for a
  // cookie reply, 92 for a response, 148 for an initiation. With 5 types that makes 13 * 5 = 65
  // datagrams, among them empty ones.
  for (std::size_t len : {0, 1, 3, 4, 31, 32, 33, 64, 92, 147, 148, 149, 1500}) {
    for (std::uint8_t type : {1, 2, 3, 4, 0x5a}) {
      std::vector<std::uint8_t> d(len);
      // A linear congruential generator that wraps at 32 bits; the byte comes from bits 16 to 23,
      // since the low bits repeat after short periods. The fixed seed makes the bytes the same on
      // each run.
      for (auto& c : d) c = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
      // Types 1 to 4 with three zero bytes form a plausible WireGuard header; 0x5a is not a
      // message type. Below 4 bytes there is no room for one.
      if (len >= 4) d[0] = type, d[1] = d[2] = d[3] = 0;
      junk.push_back(d);
    }
  }
  // Port 7100 is neither of the relay's right ports, so a replay taken as genuine would show in
  // b's endpoint below.
  auto answers = (*relay)->Inject(junk, 7100, std::chrono::milliseconds(1500));
  ASSERT_TRUE(answers) << answers.error().Text();
  EXPECT_EQ(*answers, 0);
  EXPECT_EQ(GetValue(UapiGet(n.ifb).value_or(""), "endpoint"), "10.77.0.1:7002");
  EXPECT_TRUE(n.db->Running());
  // The drops show in the status as extra device keys, and `wg` still reads it.
  std::string status = UapiGet(n.ifb).value_or("");
  EXPECT_NE(GetValue(status, "drop_replayed"), "") << status;
  EXPECT_NE(GetValue(status, "drop_too_short"), "") << status;
  auto shown = n.b->RunOk({"wg", "show", n.ifb});
  EXPECT_TRUE(shown) << shown.error().Text();
  EXPECT_TRUE(n.Ping(*n.a, "10.78.0.2"));

  // Persistent keepalive switched on: one goes out at once, well before its
  // interval, then one per interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (*relay)->Clear();
  ASSERT_TRUE(n.b->RunOk({"wg", "set", n.ifb, "peer", n.ka.pub_b64, "persistent-keepalive", "20"}));
  // Waits up to 30 * 100 ms = 3 s, far less than the 20 s interval, so what is counted can't come
  // from the interval running out.
  for (int i = 0; i < 30 && (*relay)->CountFromRight() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE((*relay)->CountFromRight(), 1u);
  ASSERT_TRUE(n.b->RunOk({"wg", "set", n.ifb, "peer", n.ka.pub_b64, "persistent-keepalive", "1"}));
  (*relay)->Clear();
  // 3.5 s at one per second leaves room for three; asking for two allows for timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_GE((*relay)->CountFromRight(), 2u);
  EXPECT_EQ(GetValue(UapiGet(n.ifb).value_or(""), "persistent_keepalive_interval"), "1");
}

const char* kObfs =
    "jc=3\njmin=20\njmax=60\ns1=15\ns2=25\ns3=35\ns4=8\n"
    "h1=100-199\nh2=200-299\nh3=300-399\nh4=400-499\n"
    "i1=<b 0xc0ffee><r 16>\ni2=<t><rd 5>\n";

// Line order matters: device keys come first, and what follows public_key belongs to that peer,
// including the endpoint added last. The text ends with a newline, as UapiSet needs.
std::string OursText(const Keypair& self, std::uint16_t port, const Keypair& peer, const std::string& peer_ip,
                     const std::string& endpoint, const std::string& obfs) {
  std::string s = Cat("private_key=", self.priv_hex, "\nlisten_port=", port, "\n", obfs, "replace_peers=true\n",
                      "public_key=", peer.pub_hex, "\nreplace_allowed_ips=true\nallowed_ip=", peer_ip, "/32\n");
  if (!endpoint.empty()) s += Cat("endpoint=", endpoint, "\n");
  return s;
}

// Reads a little-endian 32-bit value: hex bytes 64 00 00 00 give 100. d must hold at least at + 4
// bytes, which callers check by size first.
std::uint32_t TypeAt(const std::vector<std::uint8_t>& d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16 | d[at + 3] << 24);
}

// Two velmo-wg daemons with obfuscation, a relay in a watching the wire.
TEST(VelmoPair, ObfuscatedTunnelCarriesTrafficInTheConfiguredForm) {
  if (!Ready()) GTEST_SKIP() << "needs root, wg, wireguard-go, iperf3 and ping";
  Net n;
  ASSERT_NO_FATAL_FAILURE(n.Make("ob"));
  ASSERT_NO_FATAL_FAILURE(n.Start(kVelmo, kVelmo));
  auto relay = Relay::Start(*n.a, IPAddr::V4(10, 77, 0, 1), 7000, 7001, AddrPort(IPAddr::V4(10, 77, 0, 2), kPortB));
  ASSERT_TRUE(relay);
  ASSERT_TRUE(UapiSet(n.ifa, OursText(n.ka, kPortA, n.kb, "10.78.0.2", "10.77.0.1:7000", kObfs)));
  ASSERT_TRUE(UapiSet(n.ifb, OursText(n.kb, kPortB, n.ka, "10.78.0.1", "", kObfs)));
  ASSERT_TRUE(n.Ping(*n.a, "10.78.0.2")) << n.da->Output() << n.db->Output();
  ASSERT_NO_FATAL_FAILURE(Transfer(*n.a, *n.b, "10.78.0.2"));
  EXPECT_EQ(GetValue(UapiGet(n.ifa).value_or(""), "h1"), "100-199");

  int junk = 0, special1 = 0, special2 = 0, inits = 0, responses = 0, data = 0, other = 0;
  // i1, i2 and junk are counted only before the first initiation; the same shapes after it fall to
  // other and fail the test.
  bool init_seen = false;
  for (auto& s : (*relay)->Taken()) {
    const auto& d = s.bytes;
    // s1=15 puts 15 bytes before the 148-byte initiation, so the datagram has 163 bytes with its
    // type at offset 15, drawn from h1. s2=25 does the same for the 92-byte response: 117 bytes,
    // type at offset 25.
    if (s.from_left && d.size() == 15 + 148 && TypeAt(d, 15) >= 100 && TypeAt(d, 15) <= 199) {
      ++inits;
      init_seen = true;
    } else if (!s.from_left && d.size() == 25 + 92 && TypeAt(d, 25) >= 200 && TypeAt(d, 25) <= 299) {
      ++responses;
    } else if (d.size() >= 8 + 32 && TypeAt(d, 8) >= 400 && TypeAt(d, 8) <= 499) {
      // s4=8 comes before at least 32 bytes, the size of an empty data message, so 40 is the
      // least; either direction counts.
      ++data;
    } else if (s.from_left && !init_seen && d.size() == 19 && d[0] == 0xc0 && d[1] == 0xff && d[2] == 0xee) {
      // i1 is 3 fixed bytes and 16 random ones, 19 in all, just under jmin=20, so it can't be
      // mistaken for junk.
      ++special1;
    } else if (s.from_left && !init_seen && d.size() == 9 && std::isdigit(d[4]) && std::isdigit(d[8])) {
      ++special2;
    } else if (s.from_left && !init_seen && d.size() >= 20 && d.size() <= 60) {
      ++junk;
    } else {
      ++other;
    }
  }
  EXPECT_GE(inits, 1);
  EXPECT_GE(responses, 1);
  EXPECT_EQ(special1, 1);
  EXPECT_EQ(special2, 1);
  EXPECT_EQ(junk, 3);
  // 8M in packets of at most 1420 bytes is more than 5900 datagrams for one direction alone, so
  // 1000 leaves a wide margin.
  EXPECT_GT(data, 1000);
  EXPECT_EQ(other, 0);
}

// One side's h1 differs: its initiations are never taken for initiations.
TEST(VelmoPair, MismatchedH1NeverCompletesAHandshake) {
  if (!Ready()) GTEST_SKIP() << "needs root, wg, wireguard-go, iperf3 and ping";
  Net n;
  ASSERT_NO_FATAL_FAILURE(n.Make("h1"));
  ASSERT_NO_FATAL_FAILURE(n.Start(kVelmo, kVelmo));
  // a's h1 of 100-199 and b's of 50-99 have no number in common. Both sides get an endpoint, so
  // either could start a handshake.
  ASSERT_TRUE(UapiSet(n.ifa, OursText(n.ka, kPortA, n.kb, "10.78.0.2", Cat("10.77.0.2:", kPortB), kObfs)));
  ASSERT_TRUE(UapiSet(n.ifb, OursText(n.kb, kPortB, n.ka, "10.78.0.1", Cat("10.77.0.1:", kPortA),
                                      "h1=50-99\nh2=200-299\nh3=300-399\nh4=400-499\n")));
  EXPECT_FALSE(n.Ping(*n.a, "10.78.0.2", 2));
  EXPECT_FALSE(n.Ping(*n.b, "10.78.0.1", 2));
  // "0" rather than an empty string shows that the peer is listed but has had no handshake; a
  // failed get would fail here too.
  for (auto& ifn : {n.ifa, n.ifb}) EXPECT_EQ(GetValue(UapiGet(ifn).value_or(""), "last_handshake_time_sec"), "0");
  EXPECT_TRUE(n.da->Running());
  EXPECT_TRUE(n.db->Running());
}

// A bad text changes nothing and its error reaches the wg tool as EINVAL.
TEST(VelmoControl, BadTextIsRefusedWhole) {
  if (!Ready()) GTEST_SKIP() << "needs root, wg, wireguard-go, iperf3 and ping";
  Net n;
  ASSERT_NO_FATAL_FAILURE(n.Make("ct"));
  auto d = StartDaemon(*n.a, kVelmo, n.ifa);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_TRUE(UapiSet(n.ifa, Cat("private_key=", n.ka.priv_hex, "\nlisten_port=41010\n")));
  // The bad line comes last, after a valid port and a new peer: had lines been applied as they
  // were read, the checks below would find 41011 and a public_key. A /99 can't fit a 32-bit
  // address.
  auto bad = UapiSet(n.ifa, Cat("listen_port=41011\npublic_key=", n.kb.pub_hex, "\nallowed_ip=10.0.0.0/99\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "errno=-22");
  auto got = UapiGet(n.ifa);
  ASSERT_TRUE(got);
  EXPECT_EQ(GetValue(*got, "listen_port"), "41010");
  EXPECT_EQ(GetValue(*got, "public_key"), "");
  EXPECT_EQ((*d)->Output().find(n.ka.priv_hex), std::string::npos);

  // SIGTERM: a clean end that removes the socket, also while a client that
  // says nothing holds a connection.
  int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = Cat("/var/run/wireguard/", n.ifa, ".sock");
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Gives the daemon time to accept, so that a client thread is waiting for a request when SIGTERM
  // arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 5 s is less than the 10 s of kRequestTime, so a daemon that merely waited for the idle client
  // to time out would fail.
  auto st = (*d)->Stop(SIGTERM, std::chrono::seconds(5));
  ::close(idle);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0) << (*d)->Output();
  EXPECT_NE(::access(Cat("/var/run/wireguard/", n.ifa, ".sock").c_str(), F_OK), 0);
}

int ConnectControl(const std::string& ifname) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = Cat("/var/run/wireguard/", ifname, ".sock");
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that say nothing or drip bytes hold nobody up; the wg tool gets
// the errno values it expects and an oversized request gets an answer.
TEST(VelmoControl, ClientsAreServedAtOnceAndAnsweredAsTheToolExpects) {
  if (!Ready()) GTEST_SKIP() << "needs root, wg, wireguard-go, iperf3 and ping";
  Net n;
  ASSERT_NO_FATAL_FAILURE(n.Make("cc"));
  auto d = StartDaemon(*n.a, kVelmo, n.ifa);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_TRUE(UapiSet(n.ifa, Cat("private_key=", n.ka.priv_hex, "\nlisten_port=41020\n")));
  ASSERT_TRUE(n.a->RunOk({"ip", "link", "set", n.ifa, "up"}));

  int silent = ConnectControl(n.ifa), drip = ConnectControl(n.ifa);
  ASSERT_GE(silent, 0);
  ASSERT_GE(drip, 0);
  ASSERT_EQ(::send(drip, "g", 1, MSG_NOSIGNAL), 1);
  // The 5 s limit is below kRequestTime (10 s), so wg can't succeed by outlasting the two stalled
  // clients.
  auto show = n.a->Run({"wg", "show", n.ifa}, std::chrono::seconds(5));
  ASSERT_TRUE(show) << show.error().Text();
  EXPECT_EQ(show->status, 0) << show->output;
  EXPECT_NE(show->output.find("listening port: 41020"), std::string::npos) << show->output;
  ::close(silent);
  ::close(drip);

  // A port that another socket holds: the tool names the cause.
  int held = -1;
  // Ports are held per network namespace, so the socket has to be made inside a to collide with
  // the daemon's.
  ASSERT_TRUE(n.a->Do([&] {
    held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(41021);
    if (::bind(held, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      ::close(held);
      held = -1;
    }
  }));
  ASSERT_GE(held, 0);
  auto busy = n.a->Run({"wg", "set", n.ifa, "listen-port", "41021"});
  ::close(held);
  ASSERT_TRUE(busy);
  EXPECT_NE(busy->status, 0);
  EXPECT_NE(busy->output.find("Address already in use"), std::string::npos) << busy->output;

  // A request over the limit without its blank line: -EMSGSIZE, then the
  // connection closes.
  int big = ConnectControl(n.ifa);
  ASSERT_GE(big, 0);
  // 17 chunks of 1048582 bytes make 17825894, over the 16777216 of kMaxRequest, and none holds a
  // blank line. The daemon may close before the last one, so a failed send just ends the loop.
  std::string chunk = "set=1\n" + std::string(1 << 20, 'x');
  for (int i = 0; i < 17; ++i)
    if (::send(big, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
  ::shutdown(big, SHUT_WR);
  timeval tv{10, 0};
  ::setsockopt(big, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  char buf[256];
  for (ssize_t got; (got = ::recv(big, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(got));
  ::close(big);
  // 90 is EMSGSIZE on Linux. The whole text is compared, so anything sent after the errno line
  // would fail too.
  EXPECT_EQ(answer, "errno=-90\n\n");
  EXPECT_TRUE((*d)->Running());
  // Still the first port: the refused change to 41021 left the old one in force.
  EXPECT_EQ(GetValue(UapiGet(n.ifa).value_or(""), "listen_port"), "41020");
}

}  // namespace
}  // namespace velmo::wge2e
