// The system stack on Linux: one epoll loop thread carries every direct
// flow. The bookkeeping (translation tables, dials, the dialled connections
// waiting for their accept, UDP relays) is DirectCore's; this file does the
// socket work around it. mu_ guards the core, which Inject (the split
// device's reader and resolver) and the loop share. The splices and their
// buffers are the loop's alone and are pumped without mu_, so a bulk download
// never holds the device's reader back. Packets for the adapter are written
// after mu_ is released.
//
// An event names its object by address, the object's kind in the low bits.
// One batch of events may name an object that an earlier event of the batch
// (or Inject, for a relay) has ended: an ended splice is only marked gone and
// unwatched, and the loop frees it after the batch; an ended dial or relay
// lives on in the core until the loop's Reap after the batch.
#include <netinet/in.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "netcfg/netlink_linux.h"
#include "probe/conn_linux.h"
#include "split/bufpool.h"
#include "split/directcore.h"
#include "split/stack.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBuf = 32768;          // one read or datagram
constexpr std::size_t kSpareBufs = 256;      // pool buffers kept for reuse
constexpr int kTickMs = 200;
constexpr std::size_t kPipe = 262144;        // a bulk direction's pipe
// The datagrams of new UDP flows waiting for the loop to dial their relays,
// at most (beyond it a new flow's datagram is lost, as a full buffer's is).
constexpr std::size_t kUndialledBytes = 16u << 20;
constexpr std::size_t kDialsPerRound = 256;  // of those, dialled in one round of the loop
// The send buffer of the kernel's side toward the program (the kernel takes
// twice this). The adapter's queue holds hundreds of packets of up to 64 KiB
// and frees a packet's charge on the socket as soon as it queues it, so
// only the send buffer bounds a download's bytes waiting there, ahead of
// every other packet the adapter yields (a tunnel's small datagram among
// them). 512 KiB is well under a millisecond of the reader's work, and
// still more than a round trip through the adapter keeps in flight.
constexpr std::size_t kTowardProgram = 262144;

enum class Kind : std::uint8_t { Wake, Listener, Dial, Inner, Outer, Relay };
constexpr std::uint64_t kKindBits = 7;

struct Side {
  Socket s;
  std::uint32_t events = 0;
};

// One direction of a splice: what was read and not yet written sits in a
// pool buffer, taken only while there is such a rest.
// A direction that has read a full buffer is a bulk one: it moves on
// through a pipe with splice(2), the kernel handing pages from socket to
// socket without copying them through the loop.
struct Dir {
  std::vector<std::uint8_t>* buf = nullptr;
  std::size_t off = 0, len = 0;
  Socket pipe_r, pipe_w;   // the bulk path, once taken
  std::size_t inpipe = 0;  // bytes in the pipe, not yet written on
  bool done = false;
  bool Rest() const { return len > 0 || inpipe > 0; }
};

struct Pair {
  Side in, out;
  Dir dir[2];  // 0: program -> server, 1: server -> program
  FlowKey key;
  PoolPair pool;
  bool half = false;
  bool gone = false;  // closed; freed after the batch
  MonoTime deadline{};
};

using Dial = DirectCore::Dial;
using Relay = DirectCore::Relay;
static_assert(alignof(Pair) > kKindBits && alignof(Dial) > kKindBits && alignof(Relay) > kKindBits);

// What an epoll event carries: the object's address and its kind.
std::uint64_t Tag(const void* p, Kind k) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) | static_cast<std::uint64_t>(k);
}
Kind KindOf(std::uint64_t tag) { return static_cast<Kind>(tag & kKindBits); }
template <typename T>
T* ObjectOf(std::uint64_t tag) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(tag & ~kKindBits));
}

class SysStack final : public Direct, private DirectCore::Waits {
 public:
  SysStack(const DirectEnv& env, const StackConfig& cfg, const Clock& clock, const CoreConfig& core, Socket listener)
      : env_(env),
        cfg_(cfg),
        clock_(clock),
        listener_(std::move(listener)),
        core_(core, clock, *env.dialer, env.ctx, env.log, this) {}
  ~SysStack() override { Close(); }

  Result<void> Open();
  void Inject(std::span<std::uint8_t> packet, bool partial) override { InjectOwned(packet, partial, 0); }
  void InjectOwned(std::span<std::uint8_t> packet, bool partial, std::uint32_t owner) override;
  void Close() override;
  bool Claims(std::uint32_t dst) const override { return core_.InPool(dst); }
  std::uint64_t Evicted() const override { return core_.Evicted(); }

 private:
  using Out = DirectCore::Out;

  void Loop();
  void Flush(Out& out);
  void Watch(std::uint64_t tag, int fd, std::uint32_t events, int op = EPOLL_CTL_ADD);
  void Unwatch(int fd) { ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr); }
  static int Fd(const Socket& s) { return static_cast<int>(s.Handle()); }

  // The core's dials and relays, watched while they live (under mu_).
  void Add(Dial& d) override { Watch(Tag(&d, Kind::Dial), Fd(d.s), EPOLLOUT); }
  void Remove(Dial& d) override { Unwatch(Fd(d.s)); }
  void Add(Relay& r) override { Watch(Tag(&r, Kind::Relay), Fd(r.s), EPOLLIN); }
  void Remove(Relay& r) override { Unwatch(Fd(r.s)); }

  void DialReady(Dial* d, Out& out);
  void Accept();
  // The listener is not read until the next tick: accept failed for want of
  // descriptors or memory, and would fail again at once on every round.
  void PauseAccepts(int err);
  void Pump(Pair* pr);
  void EndDir(Pair* pr, int i);
  void Abort(Pair* pr);
  void ClosePair(Pair* pr);
  void ReadRelay(Relay* r, Out& out);
  void Forward(Relay* r, std::span<const std::uint8_t> payload);
  void DialQueued();
  void SweepPairs();
  // Adds the pool's route into the adapter at the large MTU, on a thread of
  // its own (a netlink answer may take up to a second), once a second until
  // it stands or the stack closes.
  void RoutePool();
  Result<void> PoolRoute(std::uint16_t type, std::uint16_t flags, unsigned index);

  DirectEnv env_;
  StackConfig cfg_;
  const Clock& clock_;
  Socket listener_;
  int ep_ = -1, wake_ = -1;
  std::thread loop_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;
  DirectCore core_;
  // The datagrams of new UDP flows, whole, for the loop to dial (under mu_).
  std::deque<std::vector<std::uint8_t>> undialled_;
  std::size_t undialled_bytes_ = 0;
  std::unordered_map<Pair*, std::unique_ptr<Pair>> pairs_;
  std::unordered_set<Pair*> half_;
  std::vector<std::unique_ptr<Pair>> dead_pairs_;  // the loop's, freed after its batch
  BufPool bufs_{kBuf, kSpareBufs};
  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(kBuf);
  MonoTime last_tick_{};
  bool accepts_paused_ = false;  // the loop's
  bool accept_failed_ = false;   // the loop's: logged, not yet followed by an accept
  std::atomic<bool> want_route_{false};  // a connection began: the pool's route is due
  std::atomic<bool> routed_{false};      // written by the route thread
  unsigned route_if_ = 0;                // the route thread's, read after it ended
  std::thread router_;                   // started by the loop
  std::mutex route_mu_;
  std::condition_variable route_cv_;
  bool route_stop_ = false;              // under route_mu_
};

Error SysErr(std::string_view what, int err) { return Error(probe::ErrcOfErrno(err), Cat(what, ": ", probe::ErrnoText(err))); }

// Closes a socket with a reset rather than an end of stream.
void ResetOnClose(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// The errors of a relay's send or read that lose a datagram and leave the
// socket as it was: a full buffer, and an ICMP error an earlier datagram
// drew (reported once, by the next call).
bool LosesADatagram(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
    case EMSGSIZE:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
      return true;
    default:
      return false;
  }
}

// Sends a relay's datagram; the error when the socket sends no more. A
// send's error may be an earlier datagram's, so a failure is tried once
// more.
Result<void> SendOn(const Socket& s, std::span<const std::uint8_t> payload) {
  int err = 0;
  for (int i = 0; i < 2; ++i) {
    if (::send(static_cast<int>(s.Handle()), payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
      return Ok();
    err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM || err == EMSGSIZE) return Ok();
  }
  return Fail(SysErr("send", err));
}

// The listener the translated connections reach; the port it took.
Result<std::pair<Socket, std::uint16_t>> Listen(const IPAddr& self, std::uint16_t port, std::size_t backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SysErr("split: listener", errno));
  Socket s(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The adapter may get its address only after the device is built.
  ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = probe::ToSockaddr(AddrPort(self, port), ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) return Fail(SysErr("split: listener: bind", errno));
  if (::listen(fd, static_cast<int>(backlog)) < 0) return Fail(SysErr("split: listener: listen", errno));
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0)
    return Fail(SysErr("split: listener: getsockname", errno));
  return std::pair{std::move(s), probe::FromSockaddr(ss).Port()};
}

Result<void> SysStack::Open() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return Fail(SysErr("split: epoll", errno));
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return Fail(SysErr("split: eventfd", errno));
  Watch(Tag(nullptr, Kind::Wake), wake_, EPOLLIN);
  Watch(Tag(nullptr, Kind::Listener), Fd(listener_), EPOLLIN);
  loop_ = std::thread([this] { Loop(); });
  return {};
}

void SysStack::Watch(std::uint64_t tag, int fd, std::uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  ::epoll_ctl(ep_, op, fd, &ev);
}

void SysStack::Flush(Out& out) {
  for (auto& p : out) env_.out(p);
  out.clear();
}

void SysStack::InjectOwned(std::span<std::uint8_t> packet, bool partial, std::uint32_t owner) {
  if (closed_.load(std::memory_order_acquire)) return;
  IPHdr h;
  if (!ParseIPv4(packet, h)) return;
  Out out;
  if (h.proto == kTCP) {
    // The settled data path: translated where it lies and written on,
    // nothing copied or allocated.
    NatVerdict v;
    {
      std::lock_guard lock(mu_);
      if (closed_.load(std::memory_order_relaxed)) return;
      v = core_.TCP(packet, partial, out, owner);
      if (core_.Began() && !routed_.load(std::memory_order_relaxed))
        want_route_.store(true, std::memory_order_relaxed);
    }
    if (v == NatVerdict::Toward || v == NatVerdict::Back) (partial ? env_.outPartial : env_.out)(packet);
  } else if (h.proto == kUDP) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (closed_.load(std::memory_order_relaxed)) return;
      std::span<const std::uint8_t> payload, undialled;
      if (Relay* r = core_.UDP(packet, h, payload, &undialled)) {
        Forward(r, payload);
      } else if (!undialled.empty() && undialled_bytes_ + undialled.size() <= kUndialledBytes) {
        // A new flow: its relay is dialled by the loop.
        wake = undialled_.empty();
        undialled_bytes_ += undialled.size();
        undialled_.emplace_back(undialled.begin(), undialled.end());
      }
    }
    if (wake) {
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }
  Flush(out);
}

// Under mu_: sends payload on r. A lost datagram (a full buffer) is what UDP
// allows; a socket that sends no more (its address is gone) is replaced by a
// new dial.
void SysStack::Forward(Relay* r, std::span<const std::uint8_t> payload) {
  const FlowKey k = r->key;
  for (int i = 0; i < 2; ++i) {
    if (i == 1 && !(r = core_.Redial(k))) return;
    auto sent = SendOn(r->s, payload);
    if (sent) return;
    env_.log.Debug("split: direct udp", {{"to", AddrPort(IPAddr::V4(k.dst), k.dport)}, {"error", sent.error()}});
    if (i == 1) core_.EndRelay(k);
  }
}

// The loop's: dials the relays of the new flows Inject queued, each without
// mu_, and sends their datagrams; a datagram whose flow has got a relay
// meanwhile (an earlier one of the queue) just goes on it.
void SysStack::DialQueued() {
  // A round dials a batch, then lets the loop read what has come meanwhile
  // (a relay's answer that waits unread while the loop dials could see its
  // relay end for a newer one).
  std::vector<std::vector<std::uint8_t>> queue;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    while (!undialled_.empty() && queue.size() < kDialsPerRound) {
      undialled_bytes_ -= undialled_.front().size();
      queue.push_back(std::move(undialled_.front()));
      undialled_.pop_front();
    }
    more = !undialled_.empty();
  }
  if (more) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  for (const std::vector<std::uint8_t>& p : queue) {
    if (closed_.load(std::memory_order_acquire)) return;
    IPHdr h;
    if (!ParseIPv4(p, h)) continue;
    const FlowKey k{kUDP, h.src, h.dst, h.sport, h.dport};
    std::span<const std::uint8_t> payload, undialled;
    {
      std::lock_guard lock(mu_);
      if (Relay* r = core_.UDP(p, h, payload, &undialled)) {
        Forward(r, payload);
        continue;
      }
      if (undialled.empty()) continue;
    }
    const AddrPort to(IPAddr::V4(k.dst), k.dport);
    const std::uint64_t epoch = env_.dialer->AdapterEpoch();
    auto s = env_.dialer->DialUDP(*env_.ctx, to);
    std::lock_guard lock(mu_);
    if (!s) {
      env_.log.Debug("split: direct udp", {{"to", to}, {"error", s.error()}});
      continue;
    }
    if (Relay* r = core_.Install(k, std::move(*s), epoch)) Forward(r, payload);
  }
}

// Under mu_: the dial d's socket reports its connect's end.
void SysStack::DialReady(Dial* d, Out& out) {
  auto it = core_.Dials().find(d->key);
  if (it == core_.Dials().end() || it->second.get() != d) return;  // ended earlier
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(Fd(d->s), SOL_SOCKET, SO_ERROR, &err, &len);
  AddrPort to(IPAddr::V4(d->key.dst), d->key.dport);
  FlowKey k = d->key;
  core_.DialDone(k, err == 0 ? Result<void>(Ok()) : Result<void>(Fail(SysErr(Cat("dial tcp4 ", to, ": connect"), err))),
                 out);
}

void SysStack::ReadRelay(Relay* r, Out& out) {
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::recv(Fd(r->s), scratch_.data(), scratch_.size(), MSG_DONTWAIT);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (LosesADatagram(err)) continue;  // an ICMP error for an earlier datagram: lost, go on
      // The socket reads no more: the flow's next datagram dials again.
      core_.EndRelay(r->key);
      return;
    }
    if (!core_.Answer(*r, std::span(scratch_.data(), static_cast<std::size_t>(n)), out)) return;
  }
}

void SysStack::Accept() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(static_cast<int>(listener_.Handle()), reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ECONNABORTED || err == EINTR) continue;  // that one is gone; the next may wait
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) PauseAccepts(err);
      return;
    }
    accept_failed_ = false;
    Socket in(fd);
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
    auto pr = std::make_unique<Pair>();
    Pair* raw = pr.get();
    pr->key = a->key;
    pr->pool = a->pool;
    pr->in.s = std::move(in);
    pr->out.s = std::move(a->s);
    int one = 1;
    ::setsockopt(static_cast<int>(pr->in.s.Handle()), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int sndbuf = static_cast<int>(kTowardProgram);
    ::setsockopt(static_cast<int>(pr->in.s.Handle()), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    pairs_.emplace(raw, std::move(pr));
    raw->in.events = raw->out.events = EPOLLIN;
    Watch(Tag(raw, Kind::Inner), Fd(raw->in.s), EPOLLIN);
    Watch(Tag(raw, Kind::Outer), Fd(raw->out.s), EPOLLIN);
    Pump(raw);
  }
}

void SysStack::PauseAccepts(int err) {
  if (accepts_paused_) return;
  accepts_paused_ = true;
  Watch(Tag(nullptr, Kind::Listener), Fd(listener_), 0, EPOLL_CTL_MOD);
  if (!std::exchange(accept_failed_, true)) env_.log.Debug("split: accept", {{"error", SysErr("accept", err)}});
}

void SysStack::EndDir(Pair* pr, int i) {
  Dir& d = pr->dir[i];
  if (d.done) return;
  d.done = true;
  bufs_.Give(std::exchange(d.buf, nullptr));
  d.off = d.len = d.inpipe = 0;
  d.pipe_r.Close();
  d.pipe_w.Close();
  Side& dst = i == 0 ? pr->out : pr->in;
  ::shutdown(static_cast<int>(dst.s.Handle()), SHUT_WR);
  if (!pr->half) {
    pr->half = true;
    pr->deadline = clock_.Now() + cfg_.half_close_idle;
    half_.insert(pr);
  }
}

void SysStack::Pump(Pair* pr) {
  for (int i = 0; i < 2; ++i) {
    Dir& d = pr->dir[i];
    int src = static_cast<int>((i == 0 ? pr->in : pr->out).s.Handle());
    int dst = static_cast<int>((i == 0 ? pr->out : pr->in).s.Handle());
    for (int round = 0; round < 16 && !d.done; ++round) {
      if (d.inpipe > 0) {
        ssize_t w = ::splice(static_cast<int>(d.pipe_r.Handle()), nullptr, dst, nullptr, d.inpipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (w < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) return Abort(pr);
          break;
        }
        d.inpipe -= static_cast<std::size_t>(w);
        if (d.inpipe > 0) break;
        continue;
      }
      if (d.pipe_r.Valid() && d.len == 0) {
        ssize_t n = ::splice(src, nullptr, static_cast<int>(d.pipe_w.Handle()), nullptr, kPipe,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) {
          EndDir(pr, i);
          break;
        }
        if (n < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) return Abort(pr);
          break;
        }
        if (pr->half) pr->deadline = clock_.Now() + cfg_.half_close_idle;
        d.inpipe = static_cast<std::size_t>(n);
        continue;
      }
      if (d.len > 0) {
        ssize_t w = ::send(dst, d.buf->data() + d.off, d.len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) return Abort(pr);
          break;
        }
        d.off += static_cast<std::size_t>(w);
        d.len -= static_cast<std::size_t>(w);
        if (d.len > 0) break;
        bufs_.Give(std::exchange(d.buf, nullptr));
        d.off = 0;
        continue;
      }
      ssize_t n = ::recv(src, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
      if (n == 0) {
        EndDir(pr, i);
        break;
      }
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Abort(pr);
        break;
      }
      if (pr->half) pr->deadline = clock_.Now() + cfg_.half_close_idle;
      if (static_cast<std::size_t>(n) == scratch_.size() && !d.pipe_r.Valid()) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
          d.pipe_r = Socket(fds[0]);
          d.pipe_w = Socket(fds[1]);
          ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPipe));
        }
      }
      ssize_t w = ::send(dst, scratch_.data(), static_cast<std::size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Abort(pr);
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
  auto want = [](const Dir& from, const Dir& to) {
    std::uint32_t e = 0;
    if (!from.done && !from.Rest()) e |= EPOLLIN;
    if (!to.done && to.Rest()) e |= EPOLLOUT;
    return e;
  };
  std::uint32_t ein = want(pr->dir[0], pr->dir[1]), eout = want(pr->dir[1], pr->dir[0]);
  if (ein != pr->in.events) {
    pr->in.events = ein;
    Watch(Tag(pr, Kind::Inner), Fd(pr->in.s), ein, EPOLL_CTL_MOD);
  }
  if (eout != pr->out.events) {
    pr->out.events = eout;
    Watch(Tag(pr, Kind::Outer), Fd(pr->out.s), eout, EPOLL_CTL_MOD);
  }
}

// A reset read from one side, or a write the other side refused, ends the
// whole splice: both sockets close with a reset, so an aborted transfer is
// never shown to the far end as a complete one.
void SysStack::Abort(Pair* pr) {
  ResetOnClose(Fd(pr->in.s));
  ResetOnClose(Fd(pr->out.s));
  ClosePair(pr);
}

void SysStack::ClosePair(Pair* pr) {
  if (pr->gone) return;
  for (Dir& d : pr->dir) bufs_.Give(std::exchange(d.buf, nullptr));
  Unwatch(static_cast<int>(pr->in.s.Handle()));
  Unwatch(static_cast<int>(pr->out.s.Handle()));
  // The translation outlives the sockets a little, for the kernel's last
  // segments; it ends when idle, or when the program opens the same pair
  // again.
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

// Without mu_: splices whose remaining direction has been idle too long.
void SysStack::SweepPairs() {
  MonoTime now = clock_.Now();
  std::vector<Pair*> idle;
  for (Pair* pr : half_)
    if (now >= pr->deadline) idle.push_back(pr);
  for (Pair* pr : idle) ClosePair(pr);
}

void SysStack::Loop() {
  // splice(2) into a socket the peer has closed raises SIGPIPE (it has no
  // MSG_NOSIGNAL): blocked on this thread, the call just fails with EPIPE.
  sigset_t pipe_sig;
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
  epoll_event evs[128];
  Out out;
  while (!closed_.load(std::memory_order_acquire)) {
    int n = ::epoll_wait(ep_, evs, 128, kTickMs);
    if (closed_.load(std::memory_order_acquire)) break;
    for (int i = 0; i < n; ++i) {
      std::uint64_t tag = evs[i].data.u64;
      Kind kind = KindOf(tag);
      switch (kind) {
        case Kind::Wake: {
          std::uint64_t v;
          (void)!::read(wake_, &v, sizeof v);
          DialQueued();
          break;
        }
        case Kind::Listener: Accept(); break;
        case Kind::Dial: {
          std::lock_guard lock(mu_);
          DialReady(ObjectOf<Dial>(tag), out);
          break;
        }
        case Kind::Inner:
        case Kind::Outer: {
          Pair* pr = ObjectOf<Pair>(tag);
          if (pr->gone) break;  // closed earlier in this batch
          // A side in error has been reset (or timed out): so is the other.
          if (evs[i].events & EPOLLERR) {
            Abort(pr);
            break;
          }
          Pump(pr);
          break;
        }
        case Kind::Relay: {
          std::lock_guard lock(mu_);
          auto* r = ObjectOf<Relay>(tag);
          if (!r->gone) ReadRelay(r, out);
          break;
        }
      }
    }
    if (want_route_.exchange(false, std::memory_order_relaxed) && !router_.joinable() && cfg_.route_pool &&
        env_.adapter != 0)
      router_ = std::thread([this] { RoutePool(); });
    MonoTime now = clock_.Now();
    if (now - last_tick_ >= std::chrono::milliseconds(kTickMs)) {
      last_tick_ = now;
      {
        std::lock_guard lock(mu_);
        core_.Tick(out);
      }
      SweepPairs();
      if (std::exchange(accepts_paused_, false)) Watch(Tag(nullptr, Kind::Listener), Fd(listener_), EPOLLIN, EPOLL_CTL_MOD);
    }
    Flush(out);
    // No pointer of this batch is left: what ended in it (or before, for
    // relays ended by Inject) can go.
    dead_pairs_.clear();
    std::lock_guard lock(mu_);
    core_.Reap();
  }
}

Result<void> SysStack::PoolRoute(std::uint16_t type, std::uint16_t flags, unsigned index) {
  auto nl = netcfg::Netlink::Open(std::chrono::seconds(1));
  if (!nl) return Fail(nl.error());
  netcfg::NlRequest req(type, flags);
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = static_cast<unsigned char>(cfg_.pool.Bits());
  rt.rtm_table = RT_TABLE_MAIN;
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = RT_SCOPE_LINK;
  rt.rtm_type = RTN_UNICAST;
  req.Header(rt);
  std::uint32_t dst = htonl(cfg_.pool.Masked().Addr().As4());
  req.Attr(RTA_DST, &dst, sizeof dst);
  req.AttrU32(RTA_OIF, index);
  if (type == RTM_NEWROUTE) {
    std::size_t m = req.Begin(RTA_METRICS);
    req.AttrU32(RTAX_MTU, 65535);
    req.AttrU32(RTAX_LOCK, 1u << RTAX_MTU);
    req.End(m);
  }
  return (*nl)->Ack(req);
}

void SysStack::RoutePool() {
  bool logged = false;
  std::unique_lock lock(route_mu_);
  while (!route_stop_) {
    lock.unlock();
    const auto index = static_cast<unsigned>(env_.adapter);
    auto r = index ? PoolRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, index)
                   : Result<void>(Fail(Errc::NotFound, "no adapter"));
    if (r) {
      route_if_ = index;
      routed_.store(true);
      return;
    }
    if (!std::exchange(logged, true)) env_.log.Debug("split: pool route", {{"error", r.error()}});
    lock.lock();
    route_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return route_stop_; });
  }
}

void SysStack::Close() {
  if (closed_.exchange(true)) return;
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(route_mu_);
    route_stop_ = true;
  }
  route_cv_.notify_all();
  if (router_.joinable()) router_.join();
  // The route goes with the adapter; when the adapter is still there, it goes now.
  if (routed_.load()) (void)PoolRoute(RTM_DELROUTE, 0, route_if_);
  std::lock_guard lock(mu_);
  pairs_.clear();
  dead_pairs_.clear();
  half_.clear();
  undialled_.clear();
  core_.Clear();
  listener_.Close();
  if (ep_ >= 0) ::close(std::exchange(ep_, -1));
  if (wake_ >= 0) ::close(std::exchange(wake_, -1));
}

}  // namespace

// Each direct TCP connection holds two descriptors (the accepted one and the
// dialled one) and each UDP relay one; the soft limit (often 1,024) would
// end a few hundred connections in, so it is raised to the hard limit.
// The soft limit it leaves; 0 when it cannot be read.
static std::size_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  const rlim_t want = std::min<rlim_t>(lim.rlim_max, rlim_t{1} << 20);
  if (lim.rlim_cur >= want) return static_cast<std::size_t>(lim.rlim_cur);
  const rlim_t was = lim.rlim_cur;
  lim.rlim_cur = want;
  return static_cast<std::size_t>(::setrlimit(RLIMIT_NOFILE, &lim) == 0 ? want : was);
}

DirectFactory SystemStack(StackConfig given) {
  return [given](const DirectEnv& env) -> Result<std::unique_ptr<Direct>> {
    StackConfig cfg = given;
    // Busy relays beyond max_udp may take half the descriptors at most; the
    // other half is the connections'.
    if (std::size_t fds = RaiseDescriptorLimit())
      cfg.max_udp_busy = std::min(cfg.max_udp_busy, std::max(cfg.max_udp, fds / 2));
    if (!cfg.self.Is4()) return Fail(Errc::Invalid, "split: system stack: no IPv4 address of the adapter");
    if (!cfg.pool.IsValid() || !cfg.pool.Addr().Is4() || cfg.pool.Bits() < 8)
      return Fail(Errc::Invalid, "split: system stack: bad address pool");
    const Clock& clock = cfg.clock ? *cfg.clock : SystemClock();
    auto l = Listen(cfg.self, cfg.port, cfg.max_pending);
    if (!l) return Fail(l.error());
    CoreConfig core = CoreConfigOf(cfg, l->second);
    auto s = std::make_unique<SysStack>(env, cfg, clock, core, std::move(l->first));
    if (auto r = s->Open(); !r) return Fail(r.error());
    return std::unique_ptr<Direct>(std::move(s));
  };
}

}  // namespace velmo::split
