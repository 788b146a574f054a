#include "topology_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/strings.h"
#include "desktop/install/update.h"
#include "wg/protocol/keys.h"
#include "wgctl_linux.h"

namespace velmo::sim {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Result<void> Ip(const testing::Netns& ns, std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  if (auto r = ns.RunOk(args); !r) return Fail(r.error());
  return Ok();
}

std::string HostPrefix(const IPAddr& a) { return Prefix(a, a.BitLen()).ToString(); }
std::string Net24(const IPAddr& a) { return Cat(a, "/24"); }

// Writes a value into /proc/sys from the loop's thread, whose namespace the
// per-namespace settings there belong to.
Result<void> Sysctl(GateLoop& loop, const std::string& path, const std::string& value) {
  return loop.Run([&]() -> Result<void> {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Errc::IO, Cat("open ", path, ": ", std::strerror(errno)));
    bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    ::close(fd);
    if (!ok) return Fail(Errc::IO, Cat("write ", path));
    return Ok();
  });
}

Result<void> WaitFor(const std::function<bool()>& ready, testing::Process& p, const std::string& what, Duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (!p.Running()) return Fail(Errc::Unavailable, Cat(what, " ended: ", TrimSpace(p.Output())));
    if (std::chrono::steady_clock::now() > until) return Fail(Errc::Timeout, Cat(what, " did not start in time"));
    std::this_thread::sleep_for(milliseconds(20));
  }
  return Ok();
}

// Every distinct server of the scenario.
std::vector<AddrPort> Servers(const Scenario& sc) {
  std::set<AddrPort> seen;
  std::vector<AddrPort> out;
  for (const auto& g : sc.Games)
    for (const auto& r : g.Regions)
      for (const auto& s : r.Servers)
        if (seen.insert(s).second) out.push_back(s);
  return out;
}

// A server's UDP echo listener ("address:port,options") with the delay of
// the first region that lists the server for this path (tunnel: on the
// edges); other listeners unchanged.
std::string Delayed(const Scenario& sc, const std::string& listener, bool tunnel) {
  auto at = AddrPort::Parse(listener.substr(0, listener.find(',')));
  if (!at) return listener;
  for (const auto& g : sc.Games)
    for (const auto& r : g.Regions)
      for (const auto& sv : r.Servers)
        if (sv == *at) {
          std::int64_t d = tunnel ? r.TunnelDelayMs : r.DirectDelayMs;
          std::string l = d > 0 ? Cat(listener, ",delay=", d, "ms") : listener;
          if (tunnel && r.TunnelSpikeEvery > 0) l = Cat(l, ",spike=", r.TunnelSpikeMs, "ms/", r.TunnelSpikeEvery);
          return l;
        }
  return listener;
}

// How each server answers ICMP echo on the direct path: as the first region
// that lists it says. Empty when no region slows its direct path, which the
// hub's kernel then answers.
std::map<IPAddr, PingPath> DirectPings(const Scenario& sc) {
  std::map<IPAddr, PingPath> out;
  bool slowed = false;
  for (const auto& g : sc.Games)
    for (const auto& r : g.Regions) {
      slowed = slowed || r.DirectPingMs > 0 || r.DirectPingLossPct > 0;
      for (const auto& sv : r.Servers)
        out.emplace(sv.Addr(), PingPath{.Delay = milliseconds(r.DirectPingMs), .LossPct = r.DirectPingLossPct});
    }
  if (!slowed) out.clear();
  return out;
}

// Whether the simulator with this process id still runs: a process that
// ended (also one not reaped yet) or another program under a reused id
// does not count.
bool SimulatorAlive(std::uint64_t pid) {
  std::ifstream stat(Cat("/proc/", pid, "/stat"));
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') return false;
  std::ifstream comm(Cat("/proc/", pid, "/comm"));
  std::string name;
  std::getline(comm, name);
  return name == "velmo-sim";
}

}  // namespace

Result<std::unique_ptr<Topology>> Topology::Build(const Scenario& sc, const Plan& plan, const Tools& tools, Logger log) {
  std::unique_ptr<Topology> t(new Topology(sc, plan, std::move(log)));
  if (auto r = t->build(tools); !r) return Fail(r.error());
  return t;
}

namespace {

// The folder whose files `ip netns exec` puts in place of /etc's inside a
// namespace.
std::filesystem::path EtcOf(const std::string& netns) { return std::filesystem::path("/etc/netns") / netns; }

// The host of an address "scheme://host/...".
std::string HostOf(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return std::string(url.substr(0, url.find_first_of("/:")));
}

}  // namespace

Topology::~Topology() {
  // The loops first (the hub's, whose relay passes datagrams into the
  // edges' loops, before those), then the processes, links and namespaces.
  tcp_.clear();
  ping_.reset();
  hub_loop_.reset();
  edge_loops_.clear();
  procs_.clear();
  veths_.clear();
  netns_.clear();
  for (const auto& e : plan_.Edges) ::unlink(ControlSocketPath(e.WGName).c_str());
  std::error_code ec;
  std::filesystem::remove_all(EtcOf(plan_.ClientNetns), ec);
}


// The program's release address resolves in the client namespace to the
// hub, which, like a service whose release files are not published there,
// refuses at once: the program's update check ends without waiting for a
// name server the namespace cannot reach.
Result<void> Topology::resolveRelease() {
  std::error_code ec;
  const auto dir = EtcOf(plan_.ClientNetns);
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errc::IO, Cat("create ", dir.string(), ": ", ec.message()));
  std::ofstream hosts(dir / "hosts", std::ios::trunc);
  hosts << "127.0.0.1 localhost\n::1 localhost\n" << plan_.HubAddr.ToString() << ' ' << HostOf(desktop::kReleaseBase) << '\n';
  if (!hosts.flush()) return Fail(Errc::IO, Cat("write ", (dir / "hosts").string()));
  return Ok();
}

Result<void> Topology::addServers(const testing::Netns& ns) {
  std::set<IPAddr> done;
  for (const auto& s : Servers(sc_))
    if (done.insert(s.Addr()).second)
      if (auto r = Ip(ns, {"addr", "add", HostPrefix(s.Addr()), "dev", "lo"}); !r) return r;
  return Ok();
}

Result<void> Topology::startTCP(const testing::Netns& ns, const std::vector<AddrPort>& servers) {
  if (servers.empty()) return Ok();
  auto t = TCPEcho::Start(ns, servers);
  if (!t) return Fail(t.error());
  tcp_.push_back(std::move(*t));
  return Ok();
}

Result<void> Topology::build(const Tools& tools) {
  // The hub and the client.
  auto hub = testing::Netns::Create(plan_.HubNetns);
  if (!hub) return Fail(hub.error());
  netns_.push_back(std::move(*hub));
  const testing::Netns& h = *netns_.back();
  auto client = testing::Netns::Create(plan_.ClientNetns);
  if (!client) return Fail(client.error());
  netns_.push_back(std::move(*client));
  const testing::Netns& c = *netns_.back();
  if (auto r = resolveRelease(); !r) return r;

  auto hl = GateLoop::Start(plan_.HubNetns);
  if (!hl) return Fail(hl.error());
  hub_loop_ = std::move(*hl);
  if (auto r = Sysctl(*hub_loop_, "/proc/sys/net/ipv4/ip_forward", "1"); !r) return r;

  auto v = testing::Veth::Create(c, plan_.VethClient, Net24(plan_.ClientAddr), h, plan_.VethHub, Net24(plan_.HubAddr));
  if (!v) return Fail(v.error());
  veths_.push_back(std::move(*v));
  if (auto r = Ip(c, {"route", "add", "default", "via", plan_.HubAddr.ToString()}); !r) return r;

  // The game servers answer directly from the hub too, and the hub is the
  // physical internet with servers of its own.
  if (auto r = addServers(h); !r) return r;
  std::set<IPAddr> onHub;
  for (const auto& s : Servers(sc_)) onHub.insert(s.Addr());
  for (const auto& s : sc_.Internet)
    if (onHub.insert(s.Addr()).second)
      if (auto r = Ip(h, {"addr", "add", HostPrefix(s.Addr()), "dev", "lo"}); !r) return r;
  std::vector<std::string> direct;
  std::vector<AddrPort> hubServers = Servers(sc_);
  hubServers.insert(hubServers.end(), sc_.Internet.begin(), sc_.Internet.end());
  for (const auto& s : hubServers) direct.push_back(Cat(s, ",observed"));
  if (!direct.empty()) {
    std::vector<std::string> argv = {tools.echo};
    for (const auto& l : direct) {
      argv.push_back("--udp");
      argv.push_back(Delayed(sc_, l, false));
    }
    auto p = h.Start(argv);
    if (!p) return Fail(p.error());
    procs_.push_back(std::move(*p));
    testing::Process& echo = *procs_.back();
    if (auto r = WaitFor([&] { return echo.Output().find("ready\n") != std::string::npos; }, echo, "the hub's echo responder", seconds(5)); !r)
      return r;
  }
  if (auto r = startTCP(h, hubServers); !r) return r;
  // Without a traffic shaper the direct path's ICMP echo is slowed by a
  // responder of our own, which stands in for the hub's kernel.
  if (auto pings = DirectPings(sc_); !pings.empty()) {
    auto p = PingEcho::Start(h, std::move(pings));
    if (!p) return Fail(Error::Wrap("the direct path's ICMP echo", p.error()));
    ping_ = std::move(*p);
  }

  for (std::size_t i = 0; i < plan_.Edges.size(); ++i)
    if (auto r = buildEdge(i, tools); !r) return Fail(Error::Wrap(Cat("edge ", sc_.Edges[i].ID), r.error()));

  if (sc_.Tunnel.Relay) {
    if (auto r = Ip(h, {"addr", "add", HostPrefix(plan_.Relay.Addr()), "dev", "lo"}); !r) return r;
    // The relay passes what the client sends it on to the edge of the last
    // connect answer, into the edge's tunnel port as if the client had sent
    // it there: the edge sees one endpoint and answers the client directly.
    auto g = hub_loop_->AddSink(plan_.Relay, [this](const AddrPort& from, std::vector<std::uint8_t> d) {
      std::size_t e = relay_edge_.load();
      if (e >= gates_.size()) return;
      const EdgeGates& eg = gates_[e];
      std::vector<std::size_t> ports = {static_cast<std::size_t>(eg.endpoint)};
      if (eg.alt >= 0) ports.push_back(static_cast<std::size_t>(eg.alt));
      eg.loop->Inject(std::move(ports), from, std::move(d));
    });
    if (!g) return Fail(Error::Wrap("relay", g.error()));
  }
  if (sc_.Home) {
    // The home gateway: its address goes into a TUN device of the hub, on
    // the far side of the client's own link as a router is, where the echo
    // responder answers ICMP echo after the delay. A ping from the client's
    // address therefore leaves by the client's link, as it does at home.
    std::string dev = "vshome";
    std::string l = sc_.Home->DelayMs > 0 ? Cat(dev, ",delay=", sc_.Home->DelayMs, "ms") : dev;
    if (sc_.Home->SpikeEvery > 0) l = Cat(l, ",spike=", sc_.Home->SpikeMs, "ms/", sc_.Home->SpikeEvery);
    auto p = h.Start({tools.echo, "--tun", l});
    if (!p) return Fail(p.error());
    procs_.push_back(std::move(*p));
    testing::Process& echo = *procs_.back();
    if (auto r = WaitFor([&] { return echo.Output().find("ready\n") != std::string::npos; }, echo, "the home gateway's echo responder", seconds(5)); !r)
      return r;
    if (auto r = Ip(h, {"route", "add", HostPrefix(sc_.Home->Gateway), "dev", dev}); !r) return r;
  }

  log_.Info("network ready", {{"hub", plan_.HubNetns}, {"client", plan_.ClientNetns}, {"edges", plan_.Edges.size()}});
  return Ok();
}

Result<void> Topology::buildEdge(std::size_t i, const Tools& tools) {
  const EdgePlan& ep = plan_.Edges[i];
  const EdgeSpec& es = sc_.Edges[i];
  const testing::Netns& h = *netns_[0];
  auto ns = testing::Netns::Create(ep.Netns);
  if (!ns) return Fail(ns.error());
  netns_.push_back(std::move(*ns));
  const testing::Netns& e = *netns_.back();

  auto v = testing::Veth::Create(e, ep.VethEdge, Net24(ep.Public), h, ep.VethHub, Net24(ep.HubSide));
  if (!v) return Fail(v.error());
  veths_.push_back(std::move(*v));
  if (auto r = Ip(e, {"route", "add", "default", "via", ep.HubSide.ToString()}); !r) return r;

  // The edge's tunnel device, keyed through its control socket.
  std::string sock = ControlSocketPath(ep.WGName);
  auto wgp = e.Start({tools.wg, "-f", ep.WGName});
  if (!wgp) return Fail(wgp.error());
  procs_.push_back(std::move(*wgp));
  testing::Process& wg = *procs_.back();
  if (auto r = WaitFor([&] { return ControlSocketAlive(sock); }, wg, "the tunnel daemon", seconds(5)); !r) return r;
  std::string conf = Cat("private_key=", wg::KeyToHex(ep.PrivateKey), "\nlisten_port=", kEdgeWGPort, "\n");
  if (const awg::Params& obf = ObfuscationOf(sc_, es); obf.Enabled()) conf += obf.UAPI();
  if (auto r = DeviceSet(sock, conf); !r) return r;
  if (auto r = Ip(e, {"link", "set", ep.WGName, "mtu", Cat(sc_.Tunnel.MTU), "up"}); !r) return r;
  if (auto r = Ip(e, {"addr", "add", HostPrefix(ep.Gateway), "dev", ep.WGName}); !r) return r;
  if (auto r = Ip(e, {"route", "add", sc_.Tunnel.Pool.ToString(), "dev", ep.WGName}); !r) return r;

  // The echo responder behind the probe and gateway gates, and the game
  // servers reached through the tunnel.
  if (auto r = addServers(e); !r) return r;
  std::vector<std::string> argv = {tools.echo, "--udp", AddrPort(IPAddr::V4(127, 0, 0, 1), kEdgeEchoPort).ToString()};
  for (const auto& s : Servers(sc_)) {
    argv.push_back("--udp");
    argv.push_back(Delayed(sc_, Cat(s, ",observed"), true));
  }
  auto echop = e.Start(argv);
  if (!echop) return Fail(echop.error());
  procs_.push_back(std::move(*echop));
  testing::Process& echo = *procs_.back();
  if (auto r = WaitFor([&] { return echo.Output().find("ready\n") != std::string::npos; }, echo, "the echo responder", seconds(5)); !r)
    return r;
  if (auto r = startTCP(e, Servers(sc_)); !r) return r;

  auto loop = GateLoop::Start(ep.Netns);
  if (!loop) return Fail(loop.error());
  edge_loops_.push_back(std::move(*loop));
  GateLoop& l = *edge_loops_.back();
  Duration delay = milliseconds(es.DelayMs);
  AddrPort wgBackend(IPAddr::V4(127, 0, 0, 1), kEdgeWGPort);
  AddrPort echoBackend(IPAddr::V4(127, 0, 0, 1), kEdgeEchoPort);
  EdgeGates g{.loop = &l};
  auto add = [&](const AddrPort& front, const AddrPort& back, Duration d, long& slot) -> Result<void> {
    auto n = l.Add(front, back, d);
    if (!n) return Fail(n.error());
    slot = static_cast<long>(*n);
    return Ok();
  };
  if (auto r = add(AddrPort(ep.Public, es.Port), wgBackend, delay, g.endpoint); !r) return r;
  if (es.AltPort != 0 && es.AltPort != es.Port)
    if (auto r = add(AddrPort(ep.Public, es.AltPort), wgBackend, delay, g.alt); !r) return r;
  if (auto r = add(AddrPort(ep.Public, es.ProbePort), echoBackend, delay, g.probe); !r) return r;
  if (auto r = add(AddrPort(ep.Gateway, sc_.Tunnel.ProbePort), echoBackend, Duration::zero(), g.gateway); !r) return r;
  gates_.push_back(g);
  return Ok();
}

Result<void> Topology::AllowDevice(const std::string& public_key, const Prefix& address) {
  auto key = wg::ParseKeyBase64(public_key);
  if (!key) return Fail(key.error());
  std::string lines = Cat("public_key=", wg::KeyToHex(*key), "\nreplace_allowed_ips=true\nallowed_ip=",
                          HostPrefix(address.Addr()), "\n");
  std::lock_guard lk(mu_);
  for (const auto& e : plan_.Edges)
    if (auto r = DeviceSet(ControlSocketPath(e.WGName), lines); !r) return r;
  return Ok();
}

Result<void> Topology::Silence(std::size_t edge, Part part, bool silent) {
  if (edge >= gates_.size()) return Fail(Errc::NotFound, "no such edge");
  const EdgeGates& g = gates_[edge];
  long n = part == Part::Endpoint ? g.endpoint : part == Part::AltPort ? g.alt : part == Part::Probe ? g.probe : g.gateway;
  // The relay passes through the endpoint's gate, so it falls silent with it.
  if (n >= 0) g.loop->SetSilent(static_cast<std::size_t>(n), silent);
  return Ok();
}

Result<void> Topology::RelayTo(std::size_t edge) {
  if (edge >= plan_.Edges.size()) return Fail(Errc::NotFound, "no such edge");
  relay_edge_.store(edge);
  return Ok();
}

std::vector<GateStats> Topology::Gates() {
  std::vector<GateStats> out;
  for (std::size_t i = 0; i < gates_.size(); ++i) {
    const EdgeGates& g = gates_[i];
    for (auto [part, n] : {std::pair{Part::Endpoint, g.endpoint}, std::pair{Part::AltPort, g.alt}, std::pair{Part::Probe, g.probe},
                           std::pair{Part::Gateway, g.gateway}}) {
      if (n < 0) continue;
      GateCounters c = g.loop->Counters(static_cast<std::size_t>(n));
      out.push_back(GateStats{i, part, c.silent, c.forwarded, c.replies, c.dropped, c.first_reply_ns, c.last_reply_ns});
    }
  }
  return out;
}

void Topology::Mark() {
  for (auto& l : edge_loops_) l->Mark();
}

std::vector<std::string> CleanLeftovers() {
  std::vector<std::string> removed;
  auto list = testing::Run({"ip", "netns", "list"}, seconds(10));
  if (!list || list->status != 0) return removed;
  for (auto line : Split(list->output, '\n')) {
    auto fields = Fields(line);
    if (fields.empty()) continue;
    std::string name(fields[0]);
    if (!name.starts_with("vs")) continue;
    auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    auto pid = ParseUint(std::string_view(name).substr(2, dash - 2));
    std::string_view rest = std::string_view(name).substr(dash + 1);
    if (!pid || *pid == 0 || *pid > 4194304) continue;
    if (rest != "hub" && rest != "client" && !(rest.size() > 1 && rest[0] == 'e' && ParseUint(rest.substr(1)))) continue;
    if (SimulatorAlive(*pid)) continue;
    if (auto pids = testing::Run({"ip", "netns", "pids", name}, seconds(10)); pids && pids->status == 0)
      for (auto p : Fields(pids->output))
        if (auto n = ParseUint(p); n && *n > 1) ::kill(static_cast<pid_t>(*n), SIGKILL);
    (void)testing::Run({"ip", "netns", "del", name}, seconds(10));
    std::error_code gone;
    std::filesystem::remove_all(EtcOf(name), gone);
    removed.push_back(name);
  }
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator("/var/run/wireguard", ec)) {
    std::string n = f.path().filename().string();
    if (!n.starts_with("vs") || !n.ends_with(".sock")) continue;
    auto w = n.find('w');
    if (w == std::string::npos) continue;
    auto pid = ParseUint(std::string_view(n).substr(2, w - 2));
    if (!pid || *pid == 0 || *pid > 4194304) continue;
    if (SimulatorAlive(*pid)) continue;
    std::filesystem::remove(f.path(), ec);
    removed.push_back(n);
  }
  return removed;
}

}  // namespace velmo::sim
