// The real parts of a session: the service through the options' client, the
// edge measurement, the system's TUN adapter and its IPv4 configuration, the
// tunnel device with the packet-copy layer, and UDP echo through the tunnel.
#include <memory>
#include <mutex>
#include <string>
#include <utility>


#include "apiclient/client.h"
#include "base/lookup.h"
#include "device/fs.h"
#include "netcfg/netcfg.h"
#include "netcfg/record.h"
#include "probe/udpecho.h"
#include "session/env.h"
#include "session/measure.h"
#include "session/routes.h"
#include "split/stack.h"
#include "transport/counter.h"
#include "transport/wireguard.h"

namespace velmo::session {

namespace {

class RealTunnel final : public Tunnel {
 public:
  RealTunnel(std::shared_ptr<transport::Counter> counter, std::unique_ptr<transport::WireGuard> wg)
      : counter_(std::move(counter)), wg_(std::move(wg)) {}
  ~RealTunnel() override { (void)wg_->Close(); }

  Result<void> SetPeer(const transport::Peer& peer) override { return wg_->SetPeer(peer); }
  Result<void> SetAllowedIPs(const std::string& key, const std::vector<Prefix>& prefixes) override {
    return wg_->SetAllowedIPs(key, prefixes);
  }
  Result<void> SetCopies(const transport::Peer& peer) override { return wg_->SetCopies(peer); }
  Result<transport::Stats> Stats() override { return wg_->Stats(); }
  std::string Name() override { return wg_->Name(); }
  WallTime LastDirect() override { return wg_->LastDirect(); }
  std::map<IPAddr, std::uint64_t> Packets() override { return counter_->Packets(); }
  Result<void> SetGamePriority(bool on) override { return wg_->SetGamePriority(on); }
  void Close() override { (void)wg_->Close(); }

 private:
  std::shared_ptr<transport::Counter> counter_;
  std::unique_ptr<transport::WireGuard> wg_;
};

// The record of the routes changed outside the adapter, in a file.
class FileRouteRecord final : public netcfg::RouteRecord {
 public:
  explicit FileRouteRecord(std::string path) : path_(std::move(path)) {}
  Result<std::optional<std::string>> Load() override { return netcfg::ReadRecordFile(path_); }
  Result<void> Save(std::string_view text) override {
    if (auto c = netcfg::MakeRecordPlace(path_); !c) return Fail(c.error());
    return device::WriteFileDurably(path_, text, device::FileAccess::Administrators);
  }
  Result<void> Clear() override { return netcfg::ClearRecordFile(path_); }

 private:
  std::string path_;
};

// The adapter is known by the id its device gives, never by its name: a
// leftover or renamed adapter of the same name is another interface. What
// an earlier session changed outside its adapter and could not put back (it
// was killed) is put back first.
Result<std::unique_ptr<netcfg::Interface>> configureAdapter(wg::Tun& adapter, const Prefix& address, std::uint32_t mtu,
                                                            const std::vector<Prefix>& routes) {
  auto sys = netcfg::NewSystem();
  if (!sys) return Fail(sys.error());
  auto record = std::make_shared<FileRouteRecord>(netcfg::RouteRecordPath());
  (void)netcfg::RestoreRecorded(**sys, *record);
  return netcfg::Configure(*sys, wg::InterfaceOf(adapter), address, mtu, routes, record);
}

}  // namespace

Env realEnv(const Options& opts) {
  Env env;
  std::shared_ptr<apiclient::Client> api = opts.API;
  // The disconnect goes under the token of the last connect that may have
  // reached the service (before any, of the first one sent): the App may
  // have dropped or replaced the client's token by then (a sign-out found at
  // a failover or by the account check), and the service counts the device
  // until the device itself says it leaves. A connect the service plainly
  // refused (a token it no longer knows) changes nothing.
  struct Connected {
    std::mutex mu;
    std::string token;
    bool sent = false;
  };
  auto connected = std::make_shared<Connected>();
  env.connect = [api, connected](const Context& ctx,
                                 const apitypes::ConnectRequest& req) -> Result<apitypes::ConnectResponse> {
    std::string token = api->Token();
    auto reply = api->Connect(ctx, req, token);
    std::lock_guard lk(connected->mu);
    if (!connected->sent || reply || !refusedByService(reply.error())) connected->token = token;
    connected->sent = true;
    return reply;
  };
  env.disconnect = [api, connected](const Context& ctx) {
    std::string token;
    {
      std::lock_guard lk(connected->mu);
      token = connected->sent ? connected->token : api->Token();
    }
    return api->Disconnect(ctx, token);
  };
  env.probeEdges = [api](const Context& ctx, const std::vector<std::string>& exclude,
                         const std::map<std::string, double>& nearest) { return ProbeEdges(ctx, *api, exclude, nearest); };
  env.createTun = [](const std::string& name, int mtu) -> Result<std::shared_ptr<wg::Tun>> {
    auto tun = wg::CreateTun(name, mtu);
    if (!tun) return Fail(tun.error());
    return std::shared_ptr<wg::Tun>(std::move(*tun));
  };
  env.newTunnel = [](std::shared_ptr<wg::Tun> tun, const std::string& key,
                     const Logger& log) -> Result<std::unique_ptr<Tunnel>> {
    auto counter = transport::NewCounter(std::move(tun));
    auto dev = transport::NewWireGuard(counter, key, log);
    if (!dev) return Fail(dev.error());
    return std::unique_ptr<Tunnel>(std::make_unique<RealTunnel>(std::move(counter), std::move(*dev)));
  };
  env.configure = configureAdapter;
  env.dialProbe = [](const AddrPort& target) -> Result<std::unique_ptr<probe::Prober>> {
    // The gateway is an address: nothing is looked up, nothing waits.
    auto p = probe::DialUDPEcho(*Context::Background(), target.ToString(), kProbeSize);
    if (!p) return Fail(p.error());
    return std::unique_ptr<probe::Prober>(std::move(*p));
  };
  env.runProbes = [](const Context& ctx, probe::Prober& p, const probe::SampleFunc& fn, const probe::RunConfig& cfg) {
    return probe::Run(ctx, p, fn, cfg);
  };
  env.clock = &SystemClock();
  env.newSystem = [](const Logger& log) -> std::shared_ptr<split::System> { return split::NewSystem(log); };
  env.newSplitDevice = [](std::shared_ptr<wg::Tun> tun, std::shared_ptr<split::System> sys, int mtu,
                          const IPAddr& self, const Logger& log) -> Result<std::shared_ptr<split::Device>> {
    split::Config cfg;
    cfg.owners = sys;
    cfg.dialer = sys;
    cfg.picked = [sys](std::uint32_t pid, MonoTime born) { return sys->Picked(pid, born); };
    cfg.mtu = mtu;
    cfg.log = log;
    cfg.direct = split::SystemStack({.self = self});
    return split::Device::New(std::move(tun), std::move(cfg));
  };
  env.edges = [api](const Context& ctx) { return api->Edges(ctx); };
  env.apiBase = api->BaseURL();
  env.resolve = [](const Context& ctx, const std::string& host, Duration bound) {
    return LookupHost(ctx, host, bound);
  };
  return env;
}

Result<std::unique_ptr<Session>> Start(const Context& ctx, Options opts) {
  if (!opts.API) return Fail(Errc::Invalid, "session: no API client");
  Env env = realEnv(opts);
  return startWith(ctx, std::move(opts), std::move(env));
}

}  // namespace velmo::session
