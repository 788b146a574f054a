// The system stack on Windows: the same design as on Linux (the kernel's own
// TCP behind the translation of DirectCore), with Winsock. One loop thread
// waits with WSAPoll on everything: a wake socket, the listener, the dials
// under way, the splices and the UDP relays. Its set of waits is built
// afresh on each round from the tables, so whatever adds a dial or a relay
// wakes the loop (a datagram to the wake socket). mu_ guards the core, which
// Inject (the split device's reader and resolver) and the loop share; the
// splices and their buffers are the loop's alone and are pumped without mu_.
// Packets for the adapter are written after mu_ is released.
//
// A round's waits name splices by pointer: an ended splice is only marked
// gone and freed after the round; a relay the core ended keeps its socket
// until the round is over (DirectCore::Reap).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "netcfg/system.h"
#include "probe/conn_windows.h"
#include "split/bufpool.h"
#include "split/directcore.h"
#include "split/stack.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBuf = 32768;      // one read of a splice
constexpr std::size_t kDatagram = 65536; // one datagram of a relay
constexpr std::size_t kSpareBufs = 256;  // pool buffers kept for reuse
constexpr int kTickMs = 200;
// The send buffer of the accepted (program-side) socket: it bounds how much
// of a download waits in the adapter ahead of a tunnel's packets.
constexpr int kTowardProgram = 262144;

// Windows routes no address of 240.0.0.0/4: a pool there can never reach
// the listener. Such a pool is replaced by this one, a documentation range
// (RFC 5737) that no program dials.
}  // namespace

const Prefix kWindowsPool(IPAddr::V4(198, 51, 100, 0), 24);

namespace {

Error WSAErr(std::string_view what, int err) {
  return Error(probe::ErrcOfWSA(err), Cat(what, ": ", probe::WSAText(err)));
}

SOCKET H(const Socket& s) { return static_cast<SOCKET>(s.Handle()); }

// A socket left blocking would stall the loop (or the device's reader,
// under mu_) on its first call that cannot finish at once.
Result<void> NonBlocking(SOCKET s, std::string_view what) {
  u_long one = 1;
  if (ioctlsocket(s, FIONBIO, &one) != 0) return Fail(WSAErr(Cat(what, ": FIONBIO"), WSAGetLastError()));
  return Ok();
}

// Closes a socket with a reset rather than an end of stream.
void ResetOnClose(SOCKET s) {
  linger lg{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

// Whether a stream socket whose read just gave an end of stream was reset
// instead. Windows reports a reset to the read itself; a system that hands
// the reset to a wait first (wine does, when the peer's reset lands between
// the round's wait and the read) leaves the read an end of stream, and the
// wait still reports the error.
bool ResetPending(SOCKET s) {
  WSAPOLLFD fd{.fd = s, .events = POLLRDNORM, .revents = 0};
  return WSAPoll(&fd, 1, 0) == 1 && (fd.revents & POLLERR) != 0;
}

// Sends a relay's datagram; the error when the socket sends no more. A
// send's error may be left by an earlier datagram, so a failure is tried
// once more.
Result<void> SendOn(SOCKET s, std::span<const std::uint8_t> payload) {
  int err = 0;
  for (int i = 0; i < 2; ++i) {
    if (send(s, reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()), 0) != SOCKET_ERROR)
      return Ok();
    err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAENOBUFS || err == WSAEMSGSIZE) return Ok();  // lost, as UDP allows
  }
  return Fail(WSAErr("send", err));
}

// A relay's read error that loses one datagram and leaves the socket as it
// was (an ICMP error an earlier datagram drew).
bool LosesADatagram(int err) {
  switch (err) {
    case WSAEINTR:
    case WSAEMSGSIZE:
    case WSAECONNRESET:
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return true;
    default:
      return false;
  }
}

// One direction of a splice: what was read and not yet written sits in a
// pool buffer, taken only while there is such a rest.
struct Dir {
  std::vector<std::uint8_t>* buf = nullptr;
  std::size_t off = 0, len = 0;
  bool done = false;
};

// s[0] is the program's side (accepted), s[1] the dialled one; dir[i] reads
// s[i] and writes s[1 - i].
struct Pair {
  FlowKey key;
  PoolPair pool;
  Socket s[2];
  Dir dir[2];
  short events[2] = {0, 0};
  bool half = false;
  bool gone = false;  // closed; freed after the round
  MonoTime deadline{};
};

enum class Kind : std::uint8_t { Wake, Listener, Dial, Relay, Side };

// What one entry of a round's waits stands for.
struct Slot {
  Kind kind;
  FlowKey key{};       // a dial's or a relay's
  Pair* pair = nullptr;
  int side = 0;
};

class WinStack final : public Direct {
 public:
  WinStack(const DirectEnv& env, const StackConfig& cfg, const Clock& clock, const CoreConfig& core)
      : env_(env), cfg_(cfg), clock_(clock), core_(core, clock, *env.dialer, env.ctx, env.log) {}
  ~WinStack() override { Close(); }

  Result<void> Open(std::uint16_t port);
  void Inject(std::span<std::uint8_t> packet, bool partial) override { InjectOwned(packet, partial, 0); }
  void InjectOwned(std::span<std::uint8_t> packet, bool partial, std::uint32_t owner) override;
  void Close() override;
  bool Claims(std::uint32_t dst) const override { return core_.InPool(dst); }
  std::uint64_t Evicted() const override { return core_.Evicted(); }

 private:
  using Out = DirectCore::Out;

  // Binds and opens the listener on the adapter's address; the adapter may
  // get that address only after the stack is built, so a listener not yet
  // bound is tried again by the loop.
  Result<void> Listen();
  void Wake();
  void Loop();
  void Flush(Out& out);
  void Round(std::vector<WSAPOLLFD>& fds, std::vector<Slot>& slots);
  void DialReady(const FlowKey& k, Out& out);
  void CheckDials(Out& out);
  void ReadRelay(const FlowKey& k, bool failed, Out& out);
  void Accept();
  void Pump(Pair* pr);
  void EndDir(Pair* pr, int i);
  void Abort(Pair* pr);
  void ClosePair(Pair* pr);
  void SweepPairs();
  // The pool's route into the adapter, from the first connection on, so
  // that the kernel's answers to the pool reach the adapter whatever else
  // the route table holds: on a thread of its own (walking the links and
  // adding a route may take a while), tried once a second until it stands
  // or the stack closes.
  void RouteLoop();
  bool RoutePool();  // one try: whether the route stands

  DirectEnv env_;
  StackConfig cfg_;
  const Clock& clock_;
  std::uint16_t port_ = 0;
  Socket listener_, wake_;
  sockaddr_in wake_addr_{};
  bool listening_ = false;  // the loop's (and Open's, before the loop starts)
  bool accepts_paused_ = false;  // the loop's: the listener is left out of the waits until the next tick
  bool accept_failed_ = false;   // the loop's: logged, not yet followed by an accept
  bool listen_logged_ = false;
  std::uint64_t poll_failures_ = 0;  // failed waits in a row
  std::thread loop_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> woken_{false};

  mutable std::mutex mu_;
  DirectCore core_;

  std::unordered_map<Pair*, std::unique_ptr<Pair>> pairs_;
  std::unordered_set<Pair*> half_;
  std::vector<std::unique_ptr<Pair>> dead_pairs_;
  BufPool bufs_{kBuf, kSpareBufs};
  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(kDatagram);
  MonoTime last_tick_{};
  std::thread router_;                      // started by the loop
  std::mutex route_mu_;
  std::condition_variable route_cv_;
  bool route_stop_ = false;                 // under route_mu_
  std::shared_ptr<netcfg::System> routes_;  // the route thread's: set once the pool's route stands
  netcfg::Route route_;
  bool route_logged_ = false;               // the route thread's
};

Result<void> WinStack::Open(std::uint16_t port) {
  if (auto r = probe::StartWinsock(); !r) return Fail("split: system stack", r.error());
  port_ = port;
  SOCKET w = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (w == INVALID_SOCKET) return Fail(WSAErr("split: wake socket", WSAGetLastError()));
  wake_ = Socket(static_cast<std::intptr_t>(w));
  wake_addr_.sin_family = AF_INET;
  wake_addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof wake_addr_;
  if (bind(w, reinterpret_cast<sockaddr*>(&wake_addr_), len) != 0 ||
      getsockname(w, reinterpret_cast<sockaddr*>(&wake_addr_), &len) != 0)
    return Fail(WSAErr("split: wake socket: bind", WSAGetLastError()));
  if (auto r = NonBlocking(w, "split: wake socket"); !r) return r;
  if (auto r = Listen(); !r && !r.error().Is(Errc::Unavailable)) return r;
  loop_ = std::thread([this] { Loop(); });
  return {};
}

// The listener is bound once, to the port it keeps: the port (the
// system's choice when none is given) is learnt from the bound socket and
// only then given to the core, so no other socket can take it between. A
// listener that fails after its bind is dropped, and the next try starts
// with a new socket.
Result<void> WinStack::Listen() {
  if (!listener_.Valid()) {
    SOCKET l = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (l == INVALID_SOCKET) return Fail(WSAErr("split: listener", WSAGetLastError()));
    Socket made(static_cast<std::intptr_t>(l));
    // No other socket may take this address and port beside ours.
    BOOL one = TRUE;
    setsockopt(l, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (auto r = NonBlocking(l, "split: listener"); !r) return r;
    listener_ = std::move(made);
  }
  SOCKET l = H(listener_);
  sockaddr_storage ss{};
  int len = probe::ToSockaddr(AddrPort(cfg_.self, port_), ss);
  if (bind(l, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = WSAGetLastError();
    if (err == WSAEADDRNOTAVAIL) return Fail(Errc::Unavailable, Cat("split: listener: ", cfg_.self, " is not ours yet"));
    listener_.Close();
    return Fail(WSAErr("split: listener: bind", err));
  }
  if (listen(l, static_cast<int>(std::min<std::size_t>(cfg_.max_pending, SOMAXCONN))) != 0) {
    int err = WSAGetLastError();
    listener_.Close();
    return Fail(WSAErr("split: listener: listen", err));
  }
  len = sizeof ss;
  if (getsockname(l, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int err = WSAGetLastError();
    listener_.Close();
    return Fail(WSAErr("split: listener: getsockname", err));
  }
  std::uint16_t port = probe::FromSockaddr(ss).Port();
  {
    std::lock_guard lock(mu_);
    core_.Listening(port);
  }
  listening_ = true;
  return {};
}

void WinStack::Wake() {
  if (woken_.exchange(true)) return;
  char b = 0;
  sendto(H(wake_), &b, 1, 0, reinterpret_cast<const sockaddr*>(&wake_addr_), sizeof wake_addr_);
}

void WinStack::Flush(Out& out) {
  for (auto& p : out) env_.out(p);
  out.clear();
}

void WinStack::InjectOwned(std::span<std::uint8_t> packet, bool partial, std::uint32_t owner) {
  if (closed_.load(std::memory_order_acquire)) return;
  IPHdr h;
  if (!ParseIPv4(packet, h)) return;
  Out out;
  bool wake = false;
  if (h.proto == kTCP) {
    NatVerdict v;
    {
      std::lock_guard lock(mu_);
      if (closed_.load(std::memory_order_relaxed)) return;
      v = core_.TCP(packet, partial, out, owner);
      wake = core_.Changed();
    }
    if (v == NatVerdict::Toward || v == NatVerdict::Back) (partial ? env_.outPartial : env_.out)(packet);
  } else if (h.proto == kUDP) {
    std::lock_guard lock(mu_);
    if (closed_.load(std::memory_order_relaxed)) return;
    std::span<const std::uint8_t> payload;
    // A lost datagram (a full buffer) is what UDP allows; a socket that
    // sends no more (its address is gone) is replaced by a new dial.
    for (int i = 0; i < 2; ++i) {
      DirectCore::Relay* r =
          i == 0 ? core_.UDP(packet, h, payload) : core_.Redial(FlowKey{kUDP, h.src, h.dst, h.sport, h.dport});
      if (!r) break;
      auto sent = SendOn(H(r->s), payload);
      if (sent) break;
      env_.log.Debug("split: direct udp", {{"to", AddrPort(IPAddr::V4(r->key.dst), r->key.dport)}, {"error", sent.error()}});
      if (i == 1) core_.EndRelay(r->key);
    }
    wake = core_.Changed();
  }
  if (wake) Wake();
  Flush(out);
}

void WinStack::DialReady(const FlowKey& k, Out& out) {
  const auto& dials = core_.Dials();
  auto it = dials.find(k);
  if (it == dials.end()) return;
  int err = 0;
  int len = sizeof err;
  getsockopt(H(it->second->s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  AddrPort to(IPAddr::V4(k.dst), k.dport);
  core_.DialDone(k, err == 0 ? Result<void>(Ok()) : Result<void>(Fail(WSAErr(Cat("dial tcp4 ", to, ": connect"), err))),
                 out);
}

// A refused connect is not reported by every WSAPoll (before Windows 10
// 2004): each tick asks the dials under way for their error.
void WinStack::CheckDials(Out& out) {
  std::vector<FlowKey> failed;
  for (const auto& [k, d] : core_.Dials()) {
    int err = 0;
    int len = sizeof err;
    if (getsockopt(H(d->s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err != 0)
      failed.push_back(k);
  }
  for (const FlowKey& k : failed) DialReady(k, out);
}

// failed: the wait reported an error or a closed socket on the relay. When
// no read then finds anything, the condition is not one a read clears, and
// it would be reported on every round: the relay ends.
void WinStack::ReadRelay(const FlowKey& k, bool failed, Out& out) {
  DirectCore::Relay* r = core_.FindRelay(k);
  if (!r) return;
  for (int i = 0; i < 64; ++i) {
    int n = recv(H(r->s), reinterpret_cast<char*>(scratch_.data()), static_cast<int>(scratch_.size()), 0);
    if (n < 0) {
      int err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        if (failed && i == 0) core_.EndRelay(k);
        return;
      }
      if (LosesADatagram(err)) continue;  // an error for an earlier datagram: lost, go on
      core_.EndRelay(k);  // the socket reads no more: the flow's next datagram dials again
      return;
    }
    if (!core_.Answer(*r, std::span(scratch_.data(), static_cast<std::size_t>(n)), out)) return;
  }
}

void WinStack::Accept() {
  for (;;) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET fd = accept(H(listener_), reinterpret_cast<sockaddr*>(&ss), &len);
    if (fd == INVALID_SOCKET) {
      int err = WSAGetLastError();
      // The program reset the connection before it was taken: the core has
      // reset the dialled one when that reset passed; the next may wait.
      if (err == WSAECONNRESET || err == WSAEINTR) continue;
      // Out of descriptors or buffers: it would fail again on every round
      // while the listener stays readable.
      if (err == WSAEMFILE || err == WSAENOBUFS) {
        accepts_paused_ = true;
        if (!std::exchange(accept_failed_, true)) env_.log.Debug("split: accept", {{"error", WSAErr("accept", err)}});
      }
      return;
    }
    accept_failed_ = false;
    Socket in(static_cast<std::intptr_t>(fd));
    AddrPort peer = probe::FromSockaddr(ss);
    if (!peer.Addr().Is4()) continue;
    std::optional<DirectCore::Accepted> a;
    {
      std::lock_guard lock(mu_);
      a = core_.Accept(peer.Addr().As4(), peer.Port());
    }
    if (!a) {
      ResetOnClose(fd);  // nothing stands behind it: the program learns so at once
      continue;
    }
    if (auto nb = NonBlocking(fd, "split: accepted connection"); !nb) {
      env_.log.Debug("split: direct tcp", {{"to", AddrPort(IPAddr::V4(a->key.dst), a->key.dport)}, {"error", nb.error()}});
      ResetOnClose(fd);
      ResetOnClose(H(a->s));
      std::lock_guard lock(mu_);
      core_.Ended(a->key, a->pool);
      continue;
    }
    BOOL one = TRUE;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&one), sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    int sndbuf = kTowardProgram;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&sndbuf), sizeof sndbuf);
    auto pr = std::make_unique<Pair>();
    Pair* raw = pr.get();
    pr->key = a->key;
    pr->pool = a->pool;
    pr->s[0] = std::move(in);
    pr->s[1] = std::move(a->s);
    pairs_.emplace(raw, std::move(pr));
    Pump(raw);
  }
}

void WinStack::EndDir(Pair* pr, int i) {
  Dir& d = pr->dir[i];
  if (d.done) return;
  d.done = true;
  bufs_.Give(std::exchange(d.buf, nullptr));
  d.off = d.len = 0;
  shutdown(H(pr->s[1 - i]), SD_SEND);
  if (!pr->half) {
    pr->half = true;
    pr->deadline = clock_.Now() + cfg_.half_close_idle;
    half_.insert(pr);
  }
}

void WinStack::Pump(Pair* pr) {
  for (int i = 0; i < 2; ++i) {
    Dir& d = pr->dir[i];
    SOCKET src = H(pr->s[i]), dst = H(pr->s[1 - i]);
    for (int round = 0; round < 16 && !d.done; ++round) {
      if (d.len > 0) {
        int w = send(dst, reinterpret_cast<const char*>(d.buf->data() + d.off), static_cast<int>(d.len), 0);
        if (w < 0) {
          if (WSAGetLastError() != WSAEWOULDBLOCK) return Abort(pr);
          break;
        }
        d.off += static_cast<std::size_t>(w);
        d.len -= static_cast<std::size_t>(w);
        if (d.len > 0) break;
        bufs_.Give(std::exchange(d.buf, nullptr));
        d.off = 0;
        continue;
      }
      int n = recv(src, reinterpret_cast<char*>(scratch_.data()), static_cast<int>(kBuf), 0);
      if (n == 0) {
        if (ResetPending(src)) return Abort(pr);
        EndDir(pr, i);
        break;
      }
      if (n < 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) return Abort(pr);
        break;
      }
      if (pr->half) pr->deadline = clock_.Now() + cfg_.half_close_idle;
      int w = send(dst, reinterpret_cast<const char*>(scratch_.data()), n, 0);
      if (w < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return Abort(pr);
      std::size_t sent = w < 0 ? 0 : static_cast<std::size_t>(w);
      if (sent < static_cast<std::size_t>(n)) {
        d.buf = bufs_.Take();
        d.off = 0;
        d.len = static_cast<std::size_t>(n) - sent;
        std::copy(scratch_.begin() + static_cast<std::ptrdiff_t>(sent), scratch_.begin() + n, d.buf->begin());
        break;
      }
    }
  }
  if (pr->dir[0].done && pr->dir[1].done) {
    ClosePair(pr);
    return;
  }
  // Read a side while its direction has no rest waiting; wait for a side to
  // take data while the other direction has a rest for it.
  for (int j = 0; j < 2; ++j) {
    const Dir& from = pr->dir[j];
    const Dir& to = pr->dir[1 - j];
    short e = 0;
    if (!from.done && from.len == 0) e |= POLLRDNORM;
    if (!to.done && to.len > 0) e |= POLLWRNORM;
    pr->events[j] = e;
  }
}

// A reset read from one side, or a write the other side refused, ends the
// whole splice: both sockets close with a reset, so an aborted transfer is
// never shown to the far end as a complete one.
void WinStack::Abort(Pair* pr) {
  ResetOnClose(H(pr->s[0]));
  ResetOnClose(H(pr->s[1]));
  ClosePair(pr);
}

void WinStack::ClosePair(Pair* pr) {
  if (pr->gone) return;
  for (Dir& d : pr->dir) bufs_.Give(std::exchange(d.buf, nullptr));
  {
    std::lock_guard lock(mu_);
    core_.Ended(pr->key, pr->pool);
  }
  half_.erase(pr);
  auto it = pairs_.find(pr);
  pr->gone = true;
  dead_pairs_.push_back(std::move(it->second));
  pairs_.erase(it);
}

void WinStack::SweepPairs() {
  MonoTime now = clock_.Now();
  std::vector<Pair*> idle;
  for (Pair* pr : half_)
    if (now >= pr->deadline) idle.push_back(pr);
  for (Pair* pr : idle) ClosePair(pr);
}

// The waits of one round.
void WinStack::Round(std::vector<WSAPOLLFD>& fds, std::vector<Slot>& slots) {
  fds.clear();
  slots.clear();
  auto add = [&](const Socket& s, short events, Slot slot) {
    fds.push_back(WSAPOLLFD{H(s), events, 0});
    slots.push_back(slot);
  };
  add(wake_, POLLRDNORM, {Kind::Wake});
  if (listening_ && !accepts_paused_) add(listener_, POLLRDNORM, {Kind::Listener});
  {
    std::lock_guard lock(mu_);
    core_.Changed();  // this round's set has it
    for (const auto& [k, d] : core_.Dials()) add(d->s, POLLWRNORM, {Kind::Dial, k});
    for (const auto& [k, r] : core_.Relays()) add(r->s, POLLRDNORM, {Kind::Relay, k});
  }
  for (auto& [raw, pr] : pairs_)
    for (int j = 0; j < 2; ++j)
      if (pr->events[j]) add(pr->s[j], pr->events[j], {Kind::Side, {}, raw, j});
}

void WinStack::Loop() {
  std::vector<WSAPOLLFD> fds;
  std::vector<Slot> slots;
  Out out;
  while (!closed_.load(std::memory_order_acquire)) {
    Round(fds, slots);
    int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), kTickMs);
    if (closed_.load(std::memory_order_acquire)) break;
    if (n < 0) {
      // A failed wait is not tried again at once; the first of a run of
      // failures is logged, and the run's length when it ends.
      int err = WSAGetLastError();
      if (poll_failures_++ == 0) env_.log.Warn("split: stack wait", {{"error", WSAErr("WSAPoll", err)}});
      std::this_thread::sleep_for(10ms);
    } else if (poll_failures_ > 0) {
      env_.log.Warn("split: stack wait", {{"failures", poll_failures_}});
      poll_failures_ = 0;
    }
    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
      short ev = fds[i].revents;
      if (ev == 0) continue;
      const Slot& s = slots[i];
      switch (s.kind) {
        case Kind::Wake: {
          // Drained first: a wake that comes after the drain finds the flag
          // down and sends a datagram of its own.
          char b[16];
          while (recv(H(wake_), b, sizeof b, 0) > 0) {
          }
          woken_.store(false);
          break;
        }
        case Kind::Listener: Accept(); break;
        case Kind::Dial: {
          std::lock_guard lock(mu_);
          DialReady(s.key, out);
          break;
        }
        case Kind::Relay: {
          std::lock_guard lock(mu_);
          ReadRelay(s.key, (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0, out);
          break;
        }
        case Kind::Side: {
          Pair* pr = s.pair;
          if (pr->gone) break;  // closed earlier in this round
          // A side in error has been reset (or timed out): so is the other.
          if (ev & (POLLERR | POLLNVAL)) {
            Abort(pr);
            break;
          }
          Pump(pr);
          break;
        }
      }
    }
    MonoTime now = clock_.Now();
    bool began;
    {
      std::lock_guard lock(mu_);
      began = core_.Began();
    }
    if (began && cfg_.route_pool && env_.adapter != 0 && !router_.joinable())
      router_ = std::thread([this] { RouteLoop(); });
    if (!listening_ && (began || now - last_tick_ >= std::chrono::milliseconds(kTickMs))) {
      auto r = Listen();
      if (!r && !listen_logged_) {
        listen_logged_ = true;
        env_.log.Debug("split: listener", {{"error", r.error()}});
      }
    }
    if (now - last_tick_ >= std::chrono::milliseconds(kTickMs)) {
      last_tick_ = now;
      {
        std::lock_guard lock(mu_);
        CheckDials(out);
        core_.Tick(out);
      }
      SweepPairs();
      accepts_paused_ = false;
    }
    Flush(out);
    // No wait of this round is left: what ended in it can go.
    dead_pairs_.clear();
    std::lock_guard lock(mu_);
    core_.Reap();
  }
}

void WinStack::RouteLoop() {
  std::unique_lock lock(route_mu_);
  while (!route_stop_) {
    lock.unlock();
    if (RoutePool()) return;
    lock.lock();
    route_cv_.wait_for(lock, 1s, [this] { return route_stop_; });
  }
}

bool WinStack::RoutePool() {
  auto r = [&]() -> Result<void> {
    auto sys = netcfg::NewSystem();
    if (!sys) return Fail(sys.error());
    netcfg::Route rt{.dst = cfg_.pool.Masked(), .luid = env_.adapter, .next_hop = IPAddr::V4(0, 0, 0, 0)};
    auto added = (*sys)->AddRoute(rt);
    if (!added && !added.error().Is(Errc::Exists)) return added;
    route_ = rt;
    routes_ = *sys;
    return Ok();
  }();
  if (r) return true;
  if (!route_logged_) {
    route_logged_ = true;
    env_.log.Debug("split: pool route", {{"error", r.error()}});
  }
  return false;
}

void WinStack::Close() {
  if (closed_.exchange(true)) return;
  if (wake_.Valid()) {
    woken_.store(false);
    Wake();
  }
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(route_mu_);
    route_stop_ = true;
  }
  route_cv_.notify_all();
  if (router_.joinable()) router_.join();
  // The route goes with the adapter; when the adapter is still there, it goes now.
  if (routes_) (void)routes_->DeleteRoute(route_);
  std::lock_guard lock(mu_);
  pairs_.clear();
  dead_pairs_.clear();
  half_.clear();
  core_.Clear();
  listener_.Close();
  wake_.Close();
}

}  // namespace

DirectFactory SystemStack(StackConfig cfg) {
  return [cfg](const DirectEnv& env) -> Result<std::unique_ptr<Direct>> {
    if (!cfg.self.Is4()) return Fail(Errc::Invalid, "split: system stack: no IPv4 address of the adapter");
    if (!cfg.pool.IsValid() || !cfg.pool.Addr().Is4() || cfg.pool.Bits() < 8)
      return Fail(Errc::Invalid, "split: system stack: bad address pool");
    StackConfig c = cfg;
    if (c.pool.Masked().Addr().As4() >> 28 == 0xf) c.pool = kWindowsPool;
    const Clock& clock = c.clock ? *c.clock : SystemClock();
    // The port is the listener's; it is known once the listener is bound
    // (the adapter may get its address later), and no connection is
    // carried before.
    std::uint16_t port = c.port;
    CoreConfig core = CoreConfigOf(c, 0);
    auto s = std::make_unique<WinStack>(env, c, clock, core);
    if (auto r = s->Open(port); !r) return Fail(r.error());
    return std::unique_ptr<Direct>(std::move(s));
  };
}

}  // namespace velmo::split
