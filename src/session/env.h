// What the session reaches outside itself, as small replaceable parts: the
// service's connect and disconnect, the edge measurement, the adapter's
// creation and configuration, the tunnel device with its packet counter, the
// health prober and the clock. realEnv (env_real.cpp) wires the real ones;
// the tests put fakes in their place.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apitypes/apitypes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "netcfg/netcfg.h"
#include "probe/prober.h"
#include "probe/run.h"
#include "session/session.h"
#include "split/device.h"
#include "split/system.h"
#include "transport/peer.h"
#include "transport/wireguard.h"
#include "wg/tun/tun.h"

namespace velmo::session {

// The tunnel device over its packet counter, as the session drives it.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual Result<void> SetPeer(const transport::Peer& peer) = 0;
  virtual Result<void> SetAllowedIPs(const std::string& public_key, const std::vector<Prefix>& prefixes) = 0;
  virtual Result<void> SetCopies(const transport::Peer& peer) = 0;
  virtual Result<transport::Stats> Stats() = 0;
  // "wireguard" or "amneziawg".
  virtual std::string Name() = 0;
  // The last packet that came straight from the edge; zero when none.
  virtual WallTime LastDirect() = 0;
  // Packets sent into the tunnel per destination.
  virtual std::map<IPAddr, std::uint64_t> Packets() = 0;
  // Marks the device's own UDP packets for the game queue, or clears the
  // mark; Errc::Unsupported where the system marks them another way.
  virtual Result<void> SetGamePriority(bool) { return Fail(Errc::Unsupported, "tunnel: game priority: not supported"); }
  // Closes the device, the counter and the adapter under it.
  virtual void Close() = 0;
};

struct Env {
  std::function<Result<apitypes::ConnectResponse>(const Context&, const apitypes::ConnectRequest&)> connect;
  std::function<Result<void>(const Context&)> disconnect;
  // The edges measured, without the excluded ones, those of known round
  // trips (nearest) first; ctx bounds the whole measurement.
  std::function<Result<std::vector<apitypes::EdgeProbe>>(const Context&, const std::vector<std::string>& exclude,
                                                         const std::map<std::string, double>& nearest)>
      probeEdges;
  // The adapter, created by name with this MTU.
  std::function<Result<std::shared_ptr<wg::Tun>>(const std::string& name, int mtu)> createTun;
  // The packet counter over tun and the tunnel device over that.
  std::function<Result<std::unique_ptr<Tunnel>>(std::shared_ptr<wg::Tun> tun, const std::string& private_key,
                                                const Logger& log)>
      newTunnel;
  // The adapter's address, MTU and routes; the adapter is the device
  // createTun made, known to the system by the id it gives.
  std::function<Result<std::unique_ptr<netcfg::Interface>>(wg::Tun& adapter, const Prefix& address,
                                                           std::uint32_t mtu, const std::vector<Prefix>& routes)>
      configure;
  // A UDP echo prober with 64-byte requests to the tunnel's gateway.
  std::function<Result<std::unique_ptr<probe::Prober>>(const AddrPort& target)> dialProbe;
  // One health round: the paced run of the prober.
  std::function<Result<void>(const Context&, probe::Prober&, const probe::SampleFunc&, const probe::RunConfig&)>
      runProbes;
  Clock* clock = nullptr;
  // Waits d or until ctx ends; true when d passed. By default the clock's.
  std::function<bool(const Context&, Duration)> sleep;

  // Split mode: the system side (owners, dialer, picked programs) and the
  // split device on the adapter with its direct path; self is the adapter's
  // own address.
  std::function<std::shared_ptr<split::System>(const Logger&)> newSystem;
  std::function<Result<std::shared_ptr<split::Device>>(std::shared_ptr<wg::Tun> tun,
                                                       std::shared_ptr<split::System> sys, int mtu,
                                                       const IPAddr& self, const Logger& log)>
      newSplitDevice;
  // The service's edge list and the API's base address, for the nodes kept
  // off the tunnel, and the system's resolver.
  std::function<Result<std::vector<apitypes::EdgeInfo>>(const Context&)> edges;
  std::string apiBase;
  std::function<Result<std::vector<IPAddr>>(const Context&, const std::string& host, Duration bound)> resolve;
};

// The real parts, for the options' client.
Env realEnv(const Options& opts);

// The edges measured through env on a child of ctx that ends after
// measureBudget(ctx): a measurement never takes the caller's whole budget,
// and one on a context without a deadline (a failover's) still ends.
Result<std::vector<apitypes::EdgeProbe>> measureEdges(Env& env, const Context& ctx,
                                                      const std::vector<std::string>& exclude,
                                                      const std::map<std::string, double>& nearest);

// Start with these parts (missing ones stay missing: tests give them all).
Result<std::unique_ptr<Session>> startWith(const Context& ctx, Options opts, Env env);

}  // namespace velmo::session
