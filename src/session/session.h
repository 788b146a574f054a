// The connection session: one tunnel to one edge of the service, from the
// connect request to the disconnect. Start measures the edges, connects,
// builds the adapter and the tunnel device and routes the allowed prefixes
// into it; while it runs, its health task probes the tunnel every 100 ms,
// switches to the edge's other port, fails over to another edge, and reports
// all of it through Options::OnEvent. Close ends it and tells the service.
//
// Locks: `change` (reconfiguration: refresh, hold change, port switch,
// failover) is taken before `mu` (the state: reply, endpoint index, tried
// count, edge round trips, hold list); `mu` is never held across a request,
// a device change or a route change. The accessors (Route, Response, Apps,
// Tunneled) take only `mu`; Stats and Packets take none. OnEvent is called
// from Start, from the health task ("degraded", "failover" and "port", with
// `change` held) and from the probe run's receiver ("port_ok", and
// "recovered" at the first answer through the tunnel since "degraded",
// whether the failover that followed moved the session or not, under the
// run's own lock).
//
// Start sets the peer on the endpoint that last answered (portHint), asks
// Hold, configures address, MTU and routes (routesOf) and emits "connected"
// before it returns. From a successful connect request on, any failure
// closes what was built and sends exactly one disconnect; a failed connect
// sends none only when the service plainly refused it; any other failure
// may have reached the service: its disconnect then goes to
// Options::Background and Start returns at once. A start whose context has
// ended sends no connect at all; neither does a refresh or a failover.
// The health task runs on a context made from the background
// context, so Start's deadline bounds only the start. Each round's answer
// handler counts misses in a row (ConnectTimeout before the round's first
// answer, FailAfter after it; with a relay, answers count only while the edge
// itself was heard from within kRelaySilence); the task then switches to the
// edge's other port when the round never answered and a port is untried, or
// else fails over (the request excludes the failed edge, kFailoverLimit, one
// Reauth after HTTP 401; another tunnel address gives "readdressed" and keeps
// the old edge). The probed gateway must lie in the reply's allowed prefixes
// and in the adapter's address prefix, so that the probes go through the
// tunnel; a lost round counts only for the edge it measured, and a failover
// whose adapter is gone fails. Every wait for `change` with a context ends
// with it. Close cancels the tasks and every refresh (so no connect request
// follows the disconnect), waits for them within its context, sends the
// disconnect on a deadline of its own, refuses to run on the health task's
// own thread, and after it RefreshApps and SetHold fail with Errc::Closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apitypes/apitypes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "session/changelock.h"
#include "device/identity.h"
#include "split/device.h"
#include "wg/tun/tun.h"
#include "transport/peer.h"
#include "transport/wireguard.h"

namespace velmo::apiclient {
class Client;
}
namespace velmo::netcfg {
class Interface;
}

namespace velmo::session {

// Programs whose flows go through the tunnel whole.
struct SplitOptions {
  std::vector<std::string> Programs;
};

// What the session reports. Code is set only for "failover_failed", From and
// To only for "port" and "port_ok"; Relay is the current reply's relay, never
// set for "failover_failed".
struct Event {
  WallTime Time{};
  std::string Kind;
  std::string Message;
  std::string Code;
  apitypes::RouteInfo Route;
  std::optional<apitypes::RelayParams> Relay;
  std::uint16_t From = 0;
  std::uint16_t To = 0;
};

struct Options {
  std::shared_ptr<apiclient::Client> API;  // required
  device::Identity Identity;               // its PrivateKey is the tunnel's key
  // Sent with mode "game" and a fresh edge measurement in place of its probes.
  apitypes::ConnectRequest Request;
  std::string IfName;             // the adapter's name; "vlmn0" when empty
  Logger Log;                     // the program's (DefaultLogger) unless given
  Duration FailAfter{};           // silence after a round's first answer; 1.5 s when not positive
  Duration ConnectTimeout{};      // silence before a round's first answer; 6 s when not positive
  // Called synchronously for each event; returns promptly and never calls
  // RefreshApps, SetHold, Follow or Close of the same session.
  std::function<void(const Event&)> OnEvent;
  std::vector<Prefix> Block;  // routed into the adapter so that they are dropped there
  // Registers the device again after HTTP 401 to a failover's connect
  // request, within the context given (Close cancels it).
  std::function<Result<void>(const Context&)> Reauth;
  // Addresses kept out of the tunnel from the start; called once by Start,
  // after the peer is set and before any route, and must return in bounded time.
  std::function<std::vector<IPAddr>()> Hold;
  // Split mode: the adapter takes all IPv4 traffic and the split device
  // sends the programs' flows through the tunnel, every other flow directly.
  std::optional<SplitOptions> Split;
  // Runs work off the caller's path: the disconnect that follows a connect
  // request abandoned by Start's caller, with a deadline of its own. It runs
  // work or fails, and work then runs in line; unset, work runs on a thread
  // that nobody joins.
  std::function<Result<void>(std::function<void()> work)> Background;
};

// Options with the defaults applied.
Options withDefaults(Options o);

inline constexpr const char* kDefaultIfName = "vlmn0";
inline constexpr Duration kDefaultFailAfter = std::chrono::milliseconds(1500);
inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(6);

// What RefreshApps gives: the reply before the call, and the new reply or the
// error (the session then keeps its previous reply, index and app list).
struct RefreshResult {
  apitypes::ConnectResponse Old;
  Result<apitypes::ConnectResponse> New;
};

class Tunnel;
struct Env;
struct HealthRound;
struct SplitTunnel;

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the session: cancels its tasks and a refresh in progress (with
  // their requests and a re-registration) and waits for them within ctx,
  // then sends the disconnect on a deadline of its own (what ctx has left,
  // at least kCloseDisconnect), whatever the waits left of ctx; then removes
  // the routes and closes the adapter and the tunnel device once nothing
  // else holds them. Gives the disconnect's error. A second call does
  // nothing and gives no error.
  Result<void> Close(const Context& ctx);

  apitypes::RouteInfo Route() const;
  apitypes::ConnectResponse Response() const;
  std::vector<apitypes::AppTarget> Apps() const;
  Result<transport::Stats> Stats() const;
  std::map<IPAddr, std::uint64_t> Packets() const;
  // Whether the session runs in split mode (it built the split device).
  bool Split() const;
  // Marks the tunnel's own UDP packets (never other programs') for the game
  // queue, or clears the mark, until the device closes; Errc::Unsupported
  // where the system does that with a policy of its own.
  Result<void> SetGamePriority(bool on);

  // Sends the connect request again with refresh set, keep and, when given,
  // the new app list, and moves the tunnel to the new reply. A reply with
  // another tunnel address is not adopted (errReaddressed).
  RefreshResult RefreshApps(const Context& ctx, const std::vector<apitypes::AppTarget>& keep,
                            const std::optional<std::vector<apitypes::AppTarget>>& apps);
  // Holds these addresses out of the tunnel; true when the routes changed.
  Result<bool> SetHold(const std::vector<IPAddr>& addresses);
  // Whether the address (an IPv4-mapped one taken as IPv4) is routed into the adapter.
  bool Tunneled(const IPAddr& address) const;

  // Split-mode operations; in routed mode Follow does nothing, Pick gives
  // false, SplitStats none and PickedUDP(Of) nothing. None takes a session
  // lock but Follow, which waits for `change`.
  //
  // Makes exactly these addresses go through the tunnel whatever program
  // sends to them; an unchanged list does nothing.
  Result<void> Follow(const std::vector<IPAddr>& addresses);
  // Replaces the programs whose flows go through the tunnel.
  bool Pick(const std::vector<std::string>& programs);
  // The split device's counters.
  std::optional<split::Stats> SplitStats() const;
  // The picked programs' UDP destinations with their packet counts, all of
  // them or those whose owner process passes filter.
  std::map<AddrPort, split::UDPCount> PickedUDP() const;
  std::map<AddrPort, split::UDPCount> PickedUDPOf(const std::function<bool(std::uint32_t)>& filter) const;

 private:
  friend Result<std::unique_ptr<Session>> startWith(const Context& ctx, Options opts, Env env);
  friend struct SessionPeek;

  Session(Options opts, std::shared_ptr<Env> env);

  // The reply's peer on the endpoint at index, with the session's mode applied.
  transport::Peer peerFor(const apitypes::ConnectResponse& reply, std::size_t index) const;
  Result<void> setRoutes(const apitypes::ConnectResponse& reply, const std::vector<IPAddr>& held, const char* reason);
  std::vector<IPAddr> held() const;
  void emit(const std::string& kind, const std::string& message, const apitypes::RouteInfo& route);
  void emitPorts(const std::string& kind, const std::string& message, std::uint16_t from, std::uint16_t to,
                 const apitypes::RouteInfo& route);
  void noteEdges(const std::vector<apitypes::EdgeProbe>& probes);
  // The round trips noted so far, by edge id.
  std::map<std::string, double> edgeRTTs() const;
  // Logs, once for each new count, the prefixes of the reply and of Block
  // that the IPv4 tunnel cannot carry and that its routes leave out. Under
  // change_ (or in Start before any task runs).
  void noteUncarried(const apitypes::ConnectResponse& reply);

  // The health task and its parts.
  void watch(ContextPtr ctx);
  void onSample(HealthRound& round, bool lost);
  bool silentEdge() const;
  void answered(std::size_t index);
  void answersAgain();  // "recovered": the first answer since "degraded"
  bool nextPort(const Context& ctx, const std::string& edge);
  // edge is the edge the lost round measured; degraded is set once the
  // failover has said that edge does not answer.
  Result<void> failover(const ContextPtr& ctx, const std::string& edge, bool& degraded);
  // A child of ctx that also ends when the session's task context does
  // (Close cancels it), for as long as it lives.
  struct Bound {
    ContextPtr ctx;
    CancelFunc cancel;
    ContextPtr life;
    std::uint64_t id = 0;
    Bound() = default;
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    ~Bound();
  };
  void bound(const Context& ctx, Bound& b) const;
  bool sleep(const Context& ctx, Duration d) const;

  // Split mode's adapter task: the bypass routes every 3 s, and the capture check.
  void watchAdapter(ContextPtr ctx);
  void checkCapture();

  Options opts_;
  std::shared_ptr<Env> env_;
  std::unique_ptr<Tunnel> wg_;
  std::unique_ptr<netcfg::Interface> iface_;
  std::shared_ptr<wg::Tun> adapterDev_;  // the adapter Start made, asked whether it is still there
  ContextPtr taskCtx_;
  CancelFunc cancel_;
  std::thread watch_;
  std::unique_ptr<SplitTunnel> split_;  // split mode only
  std::thread adapter_;                 // split mode's adapter task

  ChangeLock change_;
  bool down_ = false;  // under change_: Close has torn the adapter and the device down
  std::pair<std::size_t, std::size_t> uncarried_;  // under change_: the counts noteUncarried last logged
  mutable std::mutex mu_;
  apitypes::ConnectResponse resp_;
  std::size_t port_ = 0;
  std::size_t tried_ = 1;
  std::map<std::string, double> edgeRTT_;
  std::vector<IPAddr> hold_;

  std::mutex closeMu_;
  bool closed_ = false;

  // The session's tasks still running; Close waits for none within its context.
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  void taskEnded();
};

// Starts a session with the real service, adapter and tunnel device.
Result<std::unique_ptr<Session>> Start(const Context& ctx, Options opts);

}  // namespace velmo::session
