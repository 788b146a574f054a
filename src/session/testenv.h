// Fakes of a session's outside for its unit tests: a scripted service, a
// recording adapter and tunnel device, and health rounds played from a script
// without sockets or real time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apitypes/error.h"
#include "base/clock.h"
#include "session/env.h"
#include "session/routes.h"
#include "session/session.h"

namespace velmo::session {

// Reaches the session's state for the tests.
struct SessionPeek {
  // Takes the session's own lock, so a test can ask for the port while the health task is running.
  static std::size_t Port(const Session& s) {
    std::lock_guard lk(s.mu_);
    return s.port_;
  }
  static std::size_t Tried(const Session& s) {
    std::lock_guard lk(s.mu_);
    return s.tried_;
  }
  // No lock here: held() takes mu_ itself and returns a copy.
  static std::vector<IPAddr> Hold(const Session& s) { return s.held(); }
  // Null in routed mode. The session keeps ownership, so the pointer is good only while the
  // session lives.
  static SplitTunnel* Split(const Session& s) { return s.split_.get(); }
  // The lock Close needs before it takes the adapter down. A test that holds it makes Close wait
  // up to half of its context's remaining time, send the disconnect anyway, and then block until
  // the lock is released, so it must be released for Close to return.
  static ChangeLock& Change(Session& s) { return s.change_; }
};

namespace testenv {

inline Prefix P(std::string_view s) { return Prefix::Parse(s).value(); }
inline IPAddr A(std::string_view s) { return IPAddr::Parse(s).value(); }
inline AddrPort AP(std::string_view s) { return AddrPort::Parse(s).value(); }
inline std::vector<Prefix> Ps(std::initializer_list<std::string_view> list) {
  std::vector<Prefix> out;
  for (auto s : list) out.push_back(P(s));
  return out;
}

// A service error as the API client gives it.
inline Error ServiceError(int status, std::string code) {
  // Built through the client's own conversion, so startWith's refusedByService gets the kind of
  // error it has to judge when it decides whether a disconnect must follow.
  return apitypes::ToError(apitypes::Error{status, std::move(code), "refused"});
}

// A reply to the edge's tunnel: one endpoint, or two with alt.
inline apitypes::ConnectResponse Reply(std::string edge, std::string endpoint, std::uint16_t alt = 0) {
  apitypes::ConnectResponse r;
  // Session id, peer key and exit are all derived from the edge, so a test can tell which reply is
  // in use: "e1" gives "s-e1", "key-e1" and "exit-e1".
  r.SessionID = "s-" + edge;
  r.Tunnel.Address = P("10.77.0.2/32");
  r.Tunnel.MTU = 1420;
  r.Tunnel.Gateway = A("10.77.0.1");
  r.Tunnel.ProbePort = 7;
  r.Tunnel.Peer.PublicKey = "key-" + edge;
  r.Tunnel.Peer.Endpoint = AP(endpoint);
  r.Tunnel.Peer.PersistentKeepalive = 25;
  r.Tunnel.Peer.AltPort = alt;
  r.AllowedIPs = Ps({"10.0.0.0/24"});
  r.Route.Edge = edge;
  r.Route.Exit = "exit-" + edge;
  return r;
}

// Everything the fakes saw, in order.
class Journal {
 public:
  void Add(std::string s) {
    {
      std::lock_guard lk(mu_);
      lines_.push_back(std::move(s));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a mutex
    // still held here.
    cv_.notify_all();
  }
  // Waits, within a generous bound, until a line starting with prefix is in.
  bool Wait(std::string_view prefix) const {
    std::unique_lock lk(mu_);
    // Each check scans from the first line, so a line added before the call counts and Wait
    // returns at once. For a second occurrence use Count. After ten seconds without a match the
    // result is false.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Matches by prefix, so choose it with care: "tun" also counts "tunnel private" and "tunnel
  // close", while "tun " with the space does not. "connect" does not count "disconnect".
  int Count(std::string_view prefix) const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class FakeTun final : public wg::Tun {
 public:
  FakeTun(Journal& j, std::string name) : j_(j), name_(std::move(name)) {}
  // Fails at once instead of blocking, so no reader of this adapter can hang a test.
  Result<std::size_t> Read(wg::Buffers, std::span<std::size_t>, std::size_t) override {
    return Fail(Errc::Closed, "closed");
  }
  // Reports the whole batch as written and drops it.
  Result<std::size_t> Write(wg::Buffers b, std::size_t) override { return b.size(); }
  std::size_t BatchSize() const override { return 1; }
  Result<int> MTU() override {
    // MTU is the one call that shows the adapter as gone; Name, Write and Close answer as before.
    if (gone) return Fail(Errc::IO, "tun: get MTU: No such device");
    return 1420;
  }
  // Atomic because a test may set it while a session thread is asking for the MTU.
  std::atomic<bool> gone{false};  // the system deleted the adapter
  Result<std::string> Name() override { return name_; }
  void Events(wg::TunEventFunc) override {}
  Result<void> Close() override {
    // Each call adds a line, so an adapter closed twice shows as two lines.
    j_.Add("tun close");
    return Ok();
  }

 private:
  Journal& j_;
  std::string name_;
};

class FakeTunnel final : public Tunnel {
 public:
  FakeTunnel(Journal& j, std::shared_ptr<wg::Tun> tun) : j_(j), tun_(std::move(tun)) {}
  Result<void> SetPeer(const transport::Peer& p) override {
    // Recorded before the outcome is known: a refused peer leaves a line in the journal but no
    // entry in peers.
    j_.Add("setpeer " + p.Endpoint.ToString());
    std::lock_guard lk(mu);
    // Stays in force until cleared; it is not used up by one failure.
    if (failSetPeer) return Fail(*failSetPeer);
    peers.push_back(p);
    return Ok();
  }
  Result<void> SetAllowedIPs(const std::string& key, const std::vector<Prefix>& prefixes) override {
    // The key goes into the journal only; allowed keeps just the prefixes, one entry per call.
    j_.Add("setallowed " + key);
    std::lock_guard lk(mu);
    allowed.push_back(prefixes);
    return Ok();
  }
  Result<void> SetCopies(const transport::Peer& p) override {
    j_.Add("setcopies");
    std::lock_guard lk(mu);
    copies.push_back(p);
    return Ok();
  }
  Result<transport::Stats> Stats() override { return transport::Stats{}; }
  std::string Name() override { return "amneziawg"; }
  WallTime LastDirect() override {
    std::lock_guard lk(mu);
    return lastDirect;
  }
  std::map<IPAddr, std::uint64_t> Packets() override { return {}; }
  void Close() override {
    // The tunnel closes the adapter beneath it, which is why startWith closes only the tunnel once
    // it has one. The journal then reads "tunnel close" followed by "tun close".
    j_.Add("tunnel close");
    (void)tun_->Close();
  }

  // Public so that a test can hold it while reading or changing the fields below, which session
  // threads may be using.
  std::mutex mu;
  std::optional<Error> failSetPeer;
  std::vector<transport::Peer> peers;
  std::vector<std::vector<Prefix>> allowed;
  std::vector<transport::Peer> copies;
  WallTime lastDirect{};

 private:
  Journal& j_;
  std::shared_ptr<wg::Tun> tun_;
};

class FakeIface final : public netcfg::Interface {
 public:
  explicit FakeIface(Journal& j) : j_(j) {}
  Result<void> Close() override {
    j_.Add("iface close");
    return Ok();
  }
  Result<void> SetRoutes(const std::vector<Prefix>& prefixes) override {
    j_.Add("routes");
    std::lock_guard lk(mu);
    // As with SetPeer, a failed call is in the journal but not in routes.
    if (failRoutes) return Fail(*failRoutes);
    routes.push_back(prefixes);
    return Ok();
  }
  std::mutex mu;
  std::optional<Error> failRoutes;
  std::vector<std::vector<Prefix>> routes;  // each SetRoutes after the configuration

 private:
  Journal& j_;
};

// Only fills the place of a prober: runProbes below ignores it and takes its samples from the
// script.
class NullProber final : public probe::Prober {
 public:
  void Close() override {}
  Result<probe::Reply> Recv(MonoTime) override { return Fail(Errc::Timeout, "timeout"); }
  Result<void> Send(std::uint64_t, WallTime) override { return Ok(); }
};

// The whole outside of a session. Each health round plays the next script
// entry (true: the probe was lost) and then waits for its end; without an
// entry a round only waits.
class World {
 public:
  World() {
    // One reply is there from the start, so a plain Start succeeds without any scripting.
    replies.push_back(Reply("e1", "192.0.2.1:51820"));
  }

  // The functions capture this World, so it must outlive every session made from it; even ~Session
  // calls Close, which journals. After a connect failure that was no plain refusal, the disconnect
  // may run on a detached thread after Start has returned, so wait for its line before the World
  // goes.
  Env MakeEnv() {
    Env env;
    env.connect = [this](const Context& ctx, const apitypes::ConnectRequest& req) -> Result<apitypes::ConnectResponse> {
      journal.Add("connect");
      std::function<Result<apitypes::ConnectResponse>(const Context&, const apitypes::ConnectRequest&)> h;
      {
        std::lock_guard lk(mu_);
        requests.push_back(req);
        // Copied under the lock but called after it is released, so a handler may block or call
        // World's own methods without a deadlock.
        h = onConnect;
        if (!h) {
          if (replies.empty()) return Fail(Errc::Unavailable, "no reply scripted");
          auto r = replies.front();
          // With replies A and B, the first request gets A and removes it; the second gets B,
          // which stays as the last one and answers the third as well.
          if (replies.size() > 1) replies.pop_front();
          return r;
        }
      }
      return h(ctx, req);
    };
    env.disconnect = [this](const Context& ctx) -> Result<void> {
      // Counted before the line is added, so a test that waited for "disconnect" already sees the
      // new count.
      if (!ctx.Done()) ++liveDisconnects;
      journal.Add("disconnect");
      if (failDisconnect) return Fail(*failDisconnect);
      return Ok();
    };
    env.probeEdges = [this](const Context& ctx, const std::vector<std::string>& exclude,
                            const std::map<std::string, double>& near) -> Result<std::vector<apitypes::EdgeProbe>> {
      journal.Add("probe");
      // Runs before mu_ is taken, so the hook may block or use World's methods.
      if (onProbe) onProbe(ctx);
      std::lock_guard lk(mu_);
      excludes.push_back(exclude);
      measureLeft.push_back(ctx.Remaining());
      nearest.push_back(near);
      if (failProbes) return Fail(Errc::Unavailable, "no edge answered");
      std::vector<apitypes::EdgeProbe> out;
      // Excluding "e1" from the default edges leaves only e2. Excluding both gives an empty list,
      // which is still a success; failProbes is what makes a measurement fail.
      for (const auto& e : edges)
        if (std::find(exclude.begin(), exclude.end(), e.Edge) == exclude.end()) out.push_back(e);
      return out;
    };
    env.createTun = [this](const std::string& name, int mtu) -> Result<std::shared_ptr<wg::Tun>> {
      journal.Add(Cat("tun ", name, " ", mtu));
      if (failTun) return Fail(*failTun);
      auto t = std::make_shared<FakeTun>(journal, name);
      // Copied when the adapter is made, so changing adapterGone later does not affect an existing
      // one.
      t->gone = adapterGone;
      return std::shared_ptr<wg::Tun>(t);
    };
    env.newTunnel = [this](std::shared_ptr<wg::Tun> tun, const std::string& key,
                           const Logger&) -> Result<std::unique_ptr<Tunnel>> {
      journal.Add("tunnel " + key);
      if (failTunnel) return Fail(*failTunnel);
      auto t = std::make_unique<FakeTunnel>(journal, std::move(tun));
      // Handed over at creation only. To make a later SetPeer fail, set the field on the tunnel
      // itself, under its mu.
      if (failSetPeer) t->failSetPeer = failSetPeer;
      t->lastDirect = lastDirect;
      // A borrowed pointer: the session owns the device, so this dangles once the session is
      // destroyed or a start fails after this step.
      tunnel = t.get();
      return std::unique_ptr<Tunnel>(std::move(t));
    };
    env.configure = [this](wg::Tun& adapter, const Prefix& addr, std::uint32_t mtu,
                           const std::vector<Prefix>& routes) -> Result<std::unique_ptr<netcfg::Interface>> {
      journal.Add(Cat("configure ", adapter.Name().value_or("?"), " ", addr, " ", mtu));
      if (failConfigure) return Fail(*failConfigure);
      auto i = std::make_unique<FakeIface>(journal);
      iface = i.get();
      // Kept apart from the interface's own routes, which hold only what later SetRoutes calls
      // passed.
      startRoutes = routes;
      return std::unique_ptr<netcfg::Interface>(std::move(i));
    };
    env.dialProbe = [this](const AddrPort& target) -> Result<std::unique_ptr<probe::Prober>> {
      std::lock_guard lk(mu_);
      // Recorded before the failure check, so refused dials are listed too. With failDial at 2,
      // the first two dials fail and the third succeeds.
      dialed.push_back(target);
      if (failDial > 0) {
        --failDial;
        return Fail(Errc::IO, "socket refused");
      }
      return std::unique_ptr<probe::Prober>(std::make_unique<NullProber>());
    };
    env.runProbes = [this](const Context& ctx, probe::Prober&, const probe::SampleFunc& fn,
                           const probe::RunConfig& cfg) -> Result<void> {
      std::vector<bool> round;
      {
        std::lock_guard lk(mu_);
        configs.push_back(cfg);
        ++rounds_;
        // A failing run counts in rounds_ but not in played_, and it leaves the script untouched
        // for the next run.
        if (failRun > 0) {
          --failRun;
          return Fail(Errc::Closed, "use of closed network connection");
        }
        if (!script.empty()) {
          round = std::move(script.front());
          script.pop_front();
        }
      }
      cv_.notify_all();
      std::uint64_t seq = 0;
      for (bool lost : round) {
        if (ctx.Done()) break;
        // Called without mu_, since the callback may lead to an event, and OnEvent takes that
        // lock. A round of false, true gives sample 1 answered in 20 ms and sample 2 lost with a
        // zero round trip.
        fn(probe::Sample{++seq, WallTime{}, lost ? Duration::zero() : std::chrono::milliseconds(20), lost});
      }
      {
        std::lock_guard lk(mu_);
        // Raised only after the last callback has returned, so after WaitPlayed a test can rely on
        // those samples having been handled. A round cut short by its context counts as well.
        ++played_;
      }
      cv_.notify_all();
      // Holds the round open until its context ends, so rounds do not follow each other in a busy
      // loop once the script is empty.
      ctx.Wait();
      return Ok();
    };
    env.clock = &clock;
    // Set here so that startWith does not fall back to sleeping on the clock. It notes the
    // duration and returns at once, with false if the context has ended.
    env.sleep = [this](const Context& ctx, Duration d) {
      {
        std::lock_guard lk(mu_);
        sleeps.push_back(d);
      }
      return !ctx.Done();
    };
    return env;
  }

  Options MakeOptions() {
    Options o;
    // Appears in the journal as "tunnel private" when the tunnel device is made.
    o.Identity.PrivateKey = "private";
    o.Request.Game = "g";
    o.Request.Apps = {{"g", "eu", ""}};
    o.OnEvent = [this](const Event& e) {
      {
        std::lock_guard lk(mu_);
        events.push_back(e);
      }
      // Added after the event is stored, so once Wait("event connected") returns, Events()
      // contains it.
      journal.Add("event " + e.Kind);
      cv_.notify_all();
    };
    return o;
  }

  Result<std::unique_ptr<Session>> Start(Options o) { return startWith(*Context::Background(), std::move(o), MakeEnv()); }
  std::unique_ptr<Session> MustStart(Options o) {
    auto s = Start(std::move(o));
    // EXPECT, not ASSERT: the test goes on after a failed start and receives null, so the caller
    // must be ready for that.
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  void PushReply(apitypes::ConnectResponse r) {
    std::lock_guard lk(mu_);
    // Goes behind the replies already queued: with the default one in place, Start gets e1 and the
    // next connect request gets this one.
    replies.push_back(std::move(r));
  }
  void SetReplies(std::vector<apitypes::ConnectResponse> rs) {
    std::lock_guard lk(mu_);
    // Replaces the default reply as well. An empty list makes the connect request fail as
    // Unavailable.
    replies.assign(rs.begin(), rs.end());
  }
  // Adds rounds: n probes each, lost (true) or answered (false) as given.
  void Round(std::vector<bool> probes) {
    std::lock_guard lk(mu_);
    script.push_back(std::move(probes));
  }
  static std::vector<bool> Lost(int n) { return std::vector<bool>(n, true); }
  static std::vector<bool> Then(std::vector<bool> a, const std::vector<bool>& b) {
    // Joins two runs in order: Then(Lost(3), {false}) is three lost probes followed by one
    // answered.
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Waits until the round with this number (from 1) has begun.
  bool WaitRound(int n) {
    std::unique_lock lk(mu_);
    // Counts from the World's creation, over all its sessions, and is never reset.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return rounds_ >= n; });
  }
  // Waits until n rounds have played their scripts.
  bool WaitPlayed(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return played_ >= n; });
  }
  bool WaitEvents(std::size_t n) {
    std::unique_lock lk(mu_);
    // The "connected" event of a successful start is included, so waiting for one further event
    // needs n = 2.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
  std::vector<std::string> Kinds() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.Kind);
    return out;
  }
  std::vector<Event> Events() {
    std::lock_guard lk(mu_);
    return events;
  }
  std::vector<apitypes::ConnectRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests;
  }
  std::vector<AddrPort> Dialed() {
    std::lock_guard lk(mu_);
    return dialed;
  }
  std::vector<probe::RunConfig> Configs() {
    std::lock_guard lk(mu_);
    return configs;
  }
  int Rounds() {
    std::lock_guard lk(mu_);
    return rounds_;
  }

  Journal journal;
  FakeClock clock;
  // Replies of the connect request in turn; the last one keeps answering.
  std::deque<apitypes::ConnectResponse> replies;
  // Takes over the connect request when set.
  std::function<Result<apitypes::ConnectResponse>(const Context&, const apitypes::ConnectRequest&)> onConnect;
  // Called as each edge measurement begins, with its context; set while none runs.
  std::function<void(const Context&)> onProbe;
  std::vector<apitypes::EdgeProbe> edges = {{"e1", {30, 1, 0, 35}}, {"e2", {40, 1, 0, 45}}};
  bool failProbes = false;
  std::optional<Error> failDisconnect, failTun, failTunnel, failSetPeer, failConfigure;
  int failDial = 0;
  int failRun = 0;  // runs that end at once with an error
  std::atomic<int> liveDisconnects{0};  // disconnects called on a context that had not ended
  WallTime lastDirect{};  // the tunnel device's last packet straight from the edge

  FakeTunnel* tunnel = nullptr;
  FakeIface* iface = nullptr;
  bool adapterGone = false;  // the adapters made are gone at once, as if the system deleted them
  std::vector<Prefix> startRoutes;
  std::vector<std::vector<std::string>> excludes;
  std::vector<std::optional<Duration>> measureLeft;  // each measurement's time left when it began
  std::vector<std::map<std::string, double>> nearest;  // the round trips each measurement was given
  std::vector<Duration> sleeps;

 private:
  // Private, so tests cannot hold it. Several of the failure switches above are read without it;
  // set public fields before Start, or use the methods that lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<apitypes::ConnectRequest> requests;
  std::vector<Event> events;
  std::vector<AddrPort> dialed;
  std::vector<probe::RunConfig> configs;
  std::deque<std::vector<bool>> script;
  int rounds_ = 0;
  int played_ = 0;
};

}  // namespace testenv
}  // namespace velmo::session
