/*
 * Relays UDP datagrams between senders and backends on one epoll thread, which can sit inside a
 * named network namespace. Other threads hand work to it through a mutex-guarded command queue and
 * an eventfd; sockets, sender flows and delayed datagrams are touched by the loop thread alone. A
 * datagram read from a front socket goes to the gate's sink or, through its sender's connected
 * socket, to the backend at once or after a wait in a time-ordered heap. Answers return through
 * the flow to the sender's stored address. Counters and the silent switch are atomics, so other
 * threads reach them without stopping the loop.
 */
#include "gate_linux.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <queue>

#include "base/strings.h"

namespace velmo::sim {

namespace {

using Steady = std::chrono::steady_clock;

// Largest number of senders a gate keeps a socket for; the least recently
// heard one goes first.
constexpr std::size_t kMaxFlows = 64;

// Reads errno when called, so call it before any cleanup such as close, which may overwrite the
// value.
Error Errno(const std::string& what) { return Error(Errc::IO, Cat(what, ": ", std::strerror(errno))); }

socklen_t ToSockaddr(const AddrPort& ap, sockaddr_storage& ss) {
  ss = {};
  IPAddr a = ap.Addr().Unmap();
  if (a.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(ap.Port());
    std::memcpy(&sa->sin_addr, a.Bytes(), 4);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(ap.Port());
  std::memcpy(&sa->sin6_addr, a.Bytes(), 16);
  return sizeof *sa;
}

// Unmaps IPv6 results, so a sender has the same map key whether its address arrives as plain IPv4
// or in mapped form.
AddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    return AddrPort(IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(&sa->sin_addr)), ntohs(sa->sin_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &sa->sin6_addr, 16);
  return AddrPort(IPAddr::V6(b).Unmap(), ntohs(sa->sin6_port));
}

std::int64_t NowUnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// What an epoll event points at: a gate's front socket (flow null) or one
// sender's socket towards the backend.
struct GateLoop::Flow {
  Gate* gate = nullptr;
  int fd = -1;
  sockaddr_storage from{};
  socklen_t from_len = 0;
  Steady::time_point heard;
};

// Epoll tags and flows hold raw pointers to a gate, so it must keep its address. The gate list
// owns it through unique_ptr and removes none while the loop runs, which also keeps gate numbers
// valid.
struct GateLoop::Gate {
  AddrPort front, backend;
  Duration delay{};
  GateLoop::Sink sink;  // set: a sink gate without backend
  int fd = -1;
  Flow self;  // the epoll tag of the front socket
  std::map<AddrPort, std::shared_ptr<Flow>> flows;
  std::atomic<bool> silent{false};
  std::atomic<std::uint64_t> forwarded{0}, replies{0}, dropped{0};
  std::atomic<std::int64_t> first_reply{0}, last_reply{0};
};

// Ordered for a min-heap: the earliest time is on top, and equal times fall back to the order of
// queueing. Two datagrams due at the same instant with orders 7 and 8 leave as 7, then 8.
struct GateLoop::Due {
  Steady::time_point at;
  std::uint64_t order;
  std::shared_ptr<Flow> flow;  // sent on its socket unless it was closed meanwhile
  std::vector<std::uint8_t> data;
  bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
};

struct GateLoop::Impl {
  int ep = -1;
  int wake = -1;
  std::mutex mu;  // the command queue and the gate list
  std::deque<std::function<void()>> commands;
  std::vector<std::unique_ptr<Gate>> gates;
  // Written and read on the loop thread only, by way of a posted command, so it needs neither the
  // lock nor an atomic.
  bool stop = false;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  std::uint64_t order = 0;
  // Flows closed while a batch of events is handled; freed after it, since
  // a later event of the batch may still point at one.
  std::vector<std::shared_ptr<Flow>> dead;
  // Larger than the biggest UDP payload, so no datagram is cut short. Both directions share it, so
  // data that must outlive the current datagram has to be copied out.
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);

  // Runs once the loop thread has been joined or was never started. The checks for negative
  // descriptors cover a Start that failed halfway.
  ~Impl() {
    for (auto& g : gates) {
      for (auto& [k, f] : g->flows) ::close(f->fd);
      if (g->fd >= 0) ::close(g->fd);
    }
    if (wake >= 0) ::close(wake);
    if (ep >= 0) ::close(ep);
  }

  // The command is queued before the eventfd is written, so a loop woken by that write finds it.
  // Several writes may merge into one wake-up, which is why the loop takes the whole queue each
  // time.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu);
      commands.push_back(std::move(fn));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // The pointer stays usable after the lock is released because gates are not removed while the
  // loop runs. An unknown number gives null.
  Gate* GateAt(std::size_t i) const {
    std::lock_guard lk(const_cast<std::mutex&>(mu));
    return i < gates.size() ? gates[i].get() : nullptr;
  }

  void DropFlow(Gate& g, std::map<AddrPort, std::shared_ptr<Flow>>::iterator it) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, it->second->fd, nullptr);
    ::close(it->second->fd);
    // Tells a pending Due and a later event of the same batch that this flow is closed; its old
    // descriptor number may already belong to a new socket.
    it->second->fd = -1;
    dead.push_back(it->second);
    g.flows.erase(it);
  }

  // Finds or opens the sender's socket. The map and any waiting Due share ownership, so evicting a
  // flow does not free one that delayed data still refers to. Null means that no socket could be
  // opened or connected.
  std::shared_ptr<Flow> FlowFor(Gate& g, const sockaddr_storage& from, socklen_t from_len) {
    AddrPort key = FromSockaddr(from);
    if (auto it = g.flows.find(key); it != g.flows.end()) return it->second;
    // With 64 flows present, a 65th sender evicts the one whose last datagram towards the backend
    // is oldest; answers from the backend do not refresh that time.
    if (g.flows.size() >= kMaxFlows) {
      auto oldest = g.flows.begin();
      for (auto it = g.flows.begin(); it != g.flows.end(); ++it)
        if (it->second->heard < oldest->second->heard) oldest = it;
      DropFlow(g, oldest);
    }
    sockaddr_storage to;
    socklen_t to_len = ToSockaddr(g.backend, to);
    int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    // Connecting lets send go without an address, makes the kernel accept datagrams from the
    // backend only, and reports a refused port as an error on the socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
      ::close(fd);
      return nullptr;
    }
    auto f = std::make_shared<Flow>();
    f->gate = &g;
    f->fd = fd;
    f->from = from;
    f->from_len = from_len;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = f.get();
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    g.flows.emplace(key, f);
    return f;
  }

  // Datagrams that came to a gate's front: on towards the backend.
  void FromFront(Gate& g) {
    for (;;) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(g.fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      // Silent gates still read their socket; otherwise old datagrams would wait in the kernel and
      // come through once the gate is opened again.
      if (g.silent.load()) {
        ++g.dropped;
        continue;
      }
      if (g.sink) {
        ++g.forwarded;
        g.sink(FromSockaddr(from), std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
        continue;
      }
      Pass(g, from, len, buf.data(), static_cast<std::size_t>(n));
    }
  }

  // One datagram from a sender on towards the gate's backend.
  void Pass(Gate& g, const sockaddr_storage& from, socklen_t len, const std::uint8_t* data, std::size_t n) {
    // Checked here as well because Inject calls Pass without going through FromFront.
    if (g.silent.load()) {
      ++g.dropped;
      return;
    }
    auto f = FlowFor(g, from, len);
    if (!f) return;
    f->heard = Steady::now();
    ++g.forwarded;
    if (g.delay <= Duration::zero()) {
      [[maybe_unused]] auto s = ::send(f->fd, data, n, MSG_DONTWAIT);
      return;
    }
    // The data is copied because it may lie in the shared receive buffer. It was counted as
    // forwarded already, even if its flow is closed before the time comes.
    due.push(Due{Steady::now() + g.delay, order++, f, std::vector<std::uint8_t>(data, data + n)});
  }

  // The backend's answers to one sender: back from the front address.
  void FromBackend(Flow& f) {
    Gate& g = *f.gate;
    for (;;) {
      ssize_t n = ::recv(f.fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == ECONNREFUSED) continue;  // the backend was not there a moment ago
        return;
      }
      if (g.silent.load()) {
        ++g.dropped;
        continue;
      }
      // Counted before it leaves, so that whoever sees the answer sees it counted.
      ++g.replies;
      std::int64_t now = NowUnixNs();
      std::int64_t none = 0;
      // Succeeds only while the value is 0, so it keeps the first answer since Mark. Answers at
      // 100 and 250 leave first_reply at 100 and last_reply at 250.
      g.first_reply.compare_exchange_strong(none, now);
      g.last_reply.store(now);
      ::sendto(g.fd, buf.data(), static_cast<std::size_t>(n), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&f.from), f.from_len);
    }
  }

  void SendDue() {
    auto now = Steady::now();
    while (!due.empty() && due.top().at <= now) {
      // A reference into the heap, valid only until the pop below.
      const Due& d = due.top();
      if (d.flow->fd >= 0) [[maybe_unused]] auto s = ::send(d.flow->fd, d.data.data(), d.data.size(), MSG_DONTWAIT);
      due.pop();
    }
  }
};

GateLoop::GateLoop() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<GateLoop>> GateLoop::Start(const std::string& netns) {
  std::unique_ptr<GateLoop> l(new GateLoop());
  Impl& im = *l->impl_;
  im.ep = ::epoll_create1(EPOLL_CLOEXEC);
  im.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (im.ep < 0 || im.wake < 0) return Fail(Errno("epoll"));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A null tag marks the wake-up eventfd; every other registered descriptor carries a Flow
  // pointer.
  ev.data.ptr = nullptr;
  ::epoll_ctl(im.ep, EPOLL_CTL_ADD, im.wake, &ev);

  std::promise<Result<void>> entered;
  auto fut = entered.get_future();
  // setns changes the calling thread only, so the new thread enters the namespace itself and the
  // caller stays where it was. Start waits for the outcome before it returns.
  l->thread_ = std::thread([p = l.get(), netns, &entered] {
    if (!netns.empty()) {
      int fd = ::open(Cat("/var/run/netns/", netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        Error e = Errno(Cat("enter namespace ", netns));
        if (fd >= 0) ::close(fd);
        entered.set_value(Fail(e));
        return;
      }
      ::close(fd);
    }
    entered.set_value(Ok());
    p->Loop();
  });
  auto r = fut.get();
  if (!r) {
    l->thread_.join();
    return Fail(r.error());
  }
  return l;
}

GateLoop::~GateLoop() {
  if (thread_.joinable()) {
    // Stopping is a command too, which wakes a loop blocked in epoll_wait. Commands queued earlier
    // still run; delayed datagrams not yet due are discarded.
    impl_->Post([im = impl_.get()] { im->stop = true; });
    thread_.join();
  }
}

void GateLoop::Loop() {
  Impl& im = *impl_;
  epoll_event evs[64];
  while (!im.stop) {
    int timeout = -1;
    if (!im.due.empty()) {
      // Rounds up: with 2.3 ms left it waits 3 ms, while 2 ms would wake too early and spin with a
      // zero timeout. Overdue entries give 0, and an empty heap waits without limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(im.due.top().at - Steady::now()).count();
      timeout = static_cast<int>(std::max<long>(0, left));
    }
    int n = ::epoll_wait(im.ep, evs, 64, timeout);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      auto* f = static_cast<Flow*>(evs[i].data.ptr);
      if (!f) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(im.wake, &v, sizeof v);
        std::deque<std::function<void()>> cmds;
        {
          std::lock_guard lk(im.mu);
          cmds.swap(im.commands);
        }
        // Run without holding mu, since commands lock it themselves through GateAt or when adding
        // a gate, and it is not recursive.
        for (auto& c : cmds) c();
        if (im.stop) return;
        // A command may have closed sockets of this batch: take fresh events.
        break;
      }
      if (f == &f->gate->self) im.FromFront(*f->gate);
      else if (f->fd >= 0) im.FromBackend(*f);
    }
    im.dead.clear();
    im.SendDue();
  }
}

// Must not be called on the loop thread, for instance from a sink: the wait would block the very
// thread that has to run fn. Inject only posts and can be used there.
Result<void> GateLoop::Run(const std::function<Result<void>()>& fn) {
  std::promise<Result<void>> done;
  auto fut = done.get_future();
  impl_->Post([&] { done.set_value(fn()); });
  return fut.get();
}

Result<std::size_t> GateLoop::Add(const AddrPort& front, const AddrPort& backend, Duration delay) {
  return add(front, backend, delay, nullptr);
}

Result<std::size_t> GateLoop::AddSink(const AddrPort& front, Sink sink) {
  return add(front, AddrPort(), Duration::zero(), std::move(sink));
}

Result<std::size_t> GateLoop::add(const AddrPort& front, const AddrPort& backend, Duration delay, Sink sink) {
  std::size_t index = 0;
  auto r = Run([&]() -> Result<void> {
    Impl& im = *impl_;
    auto g = std::make_unique<Gate>();
    g->front = front;
    g->backend = backend;
    g->delay = delay;
    g->sink = std::move(sink);
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(front, ss);
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(Errno("socket"));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Allows binding to an IPv4 address that no local interface holds yet.
    if (ss.ss_family == AF_INET) ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      Error e = Errno(Cat("gate ", front));
      ::close(fd);
      return Fail(e);
    }
    g->fd = fd;
    g->self.gate = g.get();
    g->self.fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &g->self;
    ::epoll_ctl(im.ep, EPOLL_CTL_ADD, fd, &ev);
    // Other threads look gates up by number while this one extends the list, so the index and the
    // insertion share one lock.
    std::lock_guard lk(im.mu);
    index = im.gates.size();
    im.gates.push_back(std::move(g));
    return Ok();
  });
  if (!r) return Fail(r.error());
  return index;
}

void GateLoop::SetSilent(std::size_t gate, bool silent) {
  if (Gate* g = impl_->GateAt(gate)) g->silent.store(silent);
}

void GateLoop::Inject(std::vector<std::size_t> gates, const AddrPort& from, std::vector<std::uint8_t> datagram) {
  impl_->Post([im = impl_.get(), gates = std::move(gates), from, d = std::move(datagram)] {
    Gate* pick = nullptr;
    Steady::time_point heard{};
    for (std::size_t i : gates) {
      Gate* g = im->GateAt(i);
      // Sink gates have no backend to pass the datagram to.
      if (!g || g->sink) continue;
      if (!pick) pick = g;
      // Starting from the clock's epoch, the latest flow wins. If gates 2 and 5 both know the
      // sender and 5 heard it later, 5 is picked; if none knows it, the first usable gate stays.
      if (auto it = g->flows.find(from); it != g->flows.end() && it->second->heard > heard) {
        pick = g;
        heard = it->second->heard;
      }
    }
    if (!pick) return;
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(from, ss);
    im->Pass(*pick, ss, len, d.data(), d.size());
  });
}

// Each value is read on its own, so they need not belong to one instant while traffic flows. An
// unknown number gives the defaults.
GateCounters GateLoop::Counters(std::size_t gate) const {
  GateCounters c;
  if (Gate* g = impl_->GateAt(gate)) {
    c.silent = g->silent.load();
    c.forwarded = g->forwarded.load();
    c.replies = g->replies.load();
    c.dropped = g->dropped.load();
    c.first_reply_ns = g->first_reply.load();
    c.last_reply_ns = g->last_reply.load();
  }
  return c;
}

void GateLoop::Mark() {
  std::lock_guard lk(impl_->mu);
  for (auto& g : impl_->gates) g->first_reply.store(0);
}

}  // namespace velmo::sim
