#include "wg/bind/bind_linux.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/sockaddr_os.h"
#include "base/strings.h"
#include "wg/bind/dual.h"

namespace velmo::wg {

namespace {

constexpr std::size_t kBatch = 64;

Error Errno(std::string_view what, int err = errno) {
  Errc c = err == EPERM || err == EACCES ? Errc::Permission : err == EADDRINUSE ? Errc::Exists : Errc::IO;
  return Error(c, Cat(what, ": ", std::strerror(err)));
}

Error ClosedError() { return Error(Errc::Closed, "bind: closed"); }

// The sockets of one Open. Receive functions keep it alive; Close wakes the
// receivers and senders waiting for room (the eventfd), waits for callers to
// leave (exclusive lock) and closes the sockets.
struct Sockets {
  int v4 = -1, v6 = -1, wake = -1;
  std::atomic<bool> closed{false};
  std::shared_mutex mu;

  ~Sockets() { CloseFds(); }
  void CloseFds() {
    for (int* fd : {&v4, &v6, &wake})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
  }
  // Receivers block in the receive itself; shutting the sockets' receiving
  // side wakes them, and a receive that starts after it returns at once, so
  // none can be left waiting whenever it comes.
  void Shut() {
    if (closed.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake, &one, sizeof one);
    for (int fd : {v4, v6})
      if (fd >= 0) (void)::shutdown(fd, SHUT_RD);  // ENOTCONN on a socket without a peer, but done all the same
    std::unique_lock lk(mu);
    CloseFds();
  }
};

Result<int> OpenSocket(int family, std::uint16_t port, std::uint32_t mark) {
  // Blocking: a receive waits in the kernel (one call per wake-up); sends
  // ask not to wait each time.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errno(family == AF_INET ? "bind: IPv4 socket" : "bind: IPv6 socket"));
  int on = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  int bufsz = 7 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsz, sizeof bufsz);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufsz, sizeof bufsz);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bufsz, sizeof bufsz);
  if (mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  // Let the kernel join runs of datagrams; a kernel without it sends them
  // one by one.
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  // The any address of the family, at port.
  sockaddr_storage ss;
  const SockLen len = ToSockaddr(AddrPort(family == AF_INET ? IPAddr::V4(0u) : IPAddr::V6({}), port), ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errno(Cat("bind: port ", port), err));
  }
  return fd;
}

// What one receive function read ahead: up to kMsgs messages in a ring, each
// one datagram or, with UDP receive offload, a run of datagrams of one size
// that the kernel joined. They are handed out one datagram per buffer, in
// the order read, except those an Ahead lets pass.
struct ReadAhead {
  static constexpr std::size_t kMsgs = 16, kBuf = 65536;
  std::unique_ptr<std::uint8_t[]> mem{new std::uint8_t[kMsgs * kBuf]};  // backed as it fills
  // Per slot: the message's length, its segment size (0: one datagram),
  // its sender, whether it was offered ahead and whether it went.
  std::array<std::size_t, kMsgs> len{}, seg{};
  std::array<AddrPort, kMsgs> from;
  std::array<bool, kMsgs> offered{}, gone{};
  std::size_t head = 0, count = 0;  // the oldest message's slot; messages held
  std::size_t off = 0;              // what of the oldest message was handed out
  std::mutex mu;                    // one caller at a time

  std::size_t Slot(std::size_t i) const { return (head + i) % kMsgs; }
  std::uint8_t* Data(std::size_t slot) const { return mem.get() + slot * kBuf; }
  bool Single(std::size_t slot) const { return seg[slot] == 0 || seg[slot] >= len[slot]; }
  void Pop() {
    head = (head + 1) % kMsgs;
    --count;
    off = 0;
  }

  // Copies what is read ahead into bufs[n...want), in order; the new n.
  std::size_t Drain(Buffers bufs, std::span<std::size_t> sizes, std::span<Endpoint> eps, std::size_t n,
                    std::size_t want) {
    while (n < want && count > 0) {
      std::size_t s = Slot(0);
      if (gone[s]) {
        Pop();
        continue;
      }
      std::size_t l = len[s], g = seg[s] ? seg[s] : l;
      std::size_t piece = std::min(g, l - off);
      if (piece <= bufs[n].size()) {
        if (piece) std::memcpy(bufs[n].data(), Data(s) + off, piece);
        sizes[n] = piece;
      } else {
        sizes[n] = 0;  // larger than the caller's buffer: dropped
      }
      eps[n++] = Endpoint(from[s]);
      off += piece;
      if (off >= l || piece == 0) Pop();
    }
    return n;
  }

  // Hands out first, into bufs[n...want), the single datagrams that wait
  // behind a larger one and that ahead lets pass; each is offered once.
  // The look stops at a joined run of small datagrams: those cannot be
  // taken one by one, and one behind them could be of their flow.
  std::size_t TakeAhead(const Ahead& ahead, Buffers bufs, std::span<std::size_t> sizes, std::span<Endpoint> eps,
                        std::size_t n, std::size_t want) {
    bool behind = false;  // a larger datagram waits before the one looked at
    for (std::size_t i = 0; i < count && n < want; ++i) {
      std::size_t s = Slot(i);
      if (gone[s]) continue;
      bool small = len[s] > 0 && (seg[s] ? seg[s] : len[s]) <= ahead.max_size;
      if (small && !Single(s)) return n;
      if (!small) {
        behind = true;
        continue;
      }
      if (!behind || offered[s]) continue;
      offered[s] = true;
      if (len[s] > bufs[n].size() || !ahead.light(std::span<const std::uint8_t>(Data(s), len[s]), Endpoint(from[s])))
        continue;
      std::memcpy(bufs[n].data(), Data(s), len[s]);
      sizes[n] = len[s];
      eps[n++] = Endpoint(from[s]);
      gone[s] = true;
    }
    return n;
  }
};

// Receives into ra's free slots from fd: waiting for the first datagram
// when wait, or taking only what is there. The messages read, or -1 with
// errno.
int Fill(int fd, ReadAhead& ra, bool wait) {
  constexpr std::size_t kMsgs = ReadAhead::kMsgs;
  std::array<mmsghdr, kMsgs> msgs;
  std::array<iovec, kMsgs> iov;
  std::array<sockaddr_storage, kMsgs> from;
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kMsgs> ctl;
  const std::size_t free = kMsgs - ra.count;
  if (free == 0) return 0;
  for (std::size_t i = 0; i < free; ++i) {
    iov[i] = {ra.Data(ra.Slot(ra.count + i)), ReadAhead::kBuf};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_control = ctl[i].data();
    msgs[i].msg_hdr.msg_controllen = ctl[i].size();
  }
  // Waiting, it takes what is there besides the first datagram without
  // waiting again: one call per wake-up, none that finds the socket empty.
  int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(free), wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  for (std::size_t k = 0; k < static_cast<std::size_t>(std::max(n, 0)); ++k) {
    std::size_t s = ra.Slot(ra.count + k);
    // A datagram cut short is worthless: it is handed out empty.
    ra.len[s] = (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[k].msg_len;
    ra.seg[s] = 0;
    ra.offered[s] = ra.gone[s] = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[k].msg_hdr); c; c = CMSG_NXTHDR(&msgs[k].msg_hdr, c))
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int g;
        std::memcpy(&g, CMSG_DATA(c), sizeof g);
        if (g > 0) ra.seg[s] = static_cast<std::size_t>(g);
      }
    // IPv4 arrives on the IPv4 socket; a mapped source is kept as it is.
    ra.from[s] = FromSockaddr(from[k]);
  }
  if (n > 0) ra.count += static_cast<std::size_t>(n);
  return n;
}

// Receives a batch from one socket of s. With an ahead, a call that finds
// messages left by an earlier one first takes what has arrived since into
// the free slots without waiting, so that a datagram let pass waits no
// longer than the next call.
Result<std::size_t> ReceiveBatch(Sockets& s, bool v6, ReadAhead& ra, const Ahead& ahead, Buffers bufs,
                                 std::span<std::size_t> sizes, std::span<Endpoint> eps) {
  std::lock_guard rlk(ra.mu);
  std::shared_lock lk(s.mu);
  std::size_t want = std::min({bufs.size(), sizes.size(), eps.size(), kBatch});
  if (want == 0) return std::size_t{0};
  const int fd = v6 ? s.v6 : s.v4;
  for (bool waited = false;; waited = true) {
    if (s.closed.load(std::memory_order_acquire)) return Fail(ClosedError());
    if (ra.count > 0) {
      std::size_t n = 0;
      if (ahead.light) {
        if (!waited) (void)Fill(fd, ra, false);  // an error here is the waiting receive's to report
        n = ra.TakeAhead(ahead, bufs, sizes, eps, n, want);
      }
      if ((n = ra.Drain(bufs, sizes, eps, n, want)) > 0) return n;
    }
    ra.head = 0;
    int n = Fill(fd, ra, true);
    // A shut socket gives empty receives: the close is told apart by the flag.
    if (s.closed.load(std::memory_order_acquire)) return Fail(ClosedError());
    if (n > 0) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // Errors queued by ICMP (port unreachable) are reported once and then
      // cleared; they are no reason to stop receiving.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return Fail(Errno("bind: receive"));
    }
  }
}

class LinuxBind final : public Bind {
 public:
  ~LinuxBind() override { (void)Close(); }

  Result<Opened> Open(std::uint16_t port) override {
    std::lock_guard lk(mu_);
    if (s_) return Fail(Errc::Exists, "bind: already open");
    auto s = std::make_shared<Sockets>();
    s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake < 0) return Fail(Errno("bind: eventfd"));
    auto socks = OpenDualSockets<int>(
        port, [this](bool v6, std::uint16_t p) { return OpenSocket(v6 ? AF_INET6 : AF_INET, p, mark_); },
        [](int fd) { return LocalAddrOf(fd).Port(); }, [](int fd) { ::close(fd); });
    if (!socks) return Fail(socks.error());
    s->v4 = socks->v4;
    if (socks->v6) s->v6 = *socks->v6;  // a host without IPv6 still gets IPv4
    // The mark was set on the sockets before; the tunnel does not fail
    // over it when the new ones refuse it.
    if (game_)
      for (int fd : {s->v4, s->v6})
        if (fd >= 0) (void)MarkGameSocket(fd);
    Opened out;
    out.port = socks->port;
    for (bool six : {false, true}) {
      if (six && s->v6 < 0) continue;
      auto ra = std::make_shared<ReadAhead>();
      out.receivers.push_back([s, ra, six, ahead = ahead_](Buffers b, std::span<std::size_t> sz, std::span<Endpoint> e) {
        return ReceiveBatch(*s, six, *ra, ahead, b, sz, e);
      });
    }
    s_ = s;
    return out;
  }

  Result<void> Close() override {
    std::shared_ptr<Sockets> s;
    {
      std::lock_guard lk(mu_);
      s = std::move(s_);
    }
    if (s) s->Shut();
    return Ok();
  }

  Result<void> SetMark(std::uint32_t mark) override {
    std::lock_guard lk(mu_);
    mark_ = mark;
    if (!s_) return Ok();
    std::shared_lock slk(s_->mu);
    for (int fd : {s_->v4, s_->v6})
      if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return Fail(Errno("bind: set mark"));
    return Ok();
  }

  Result<void> SetGamePriority(bool on) override {
    std::lock_guard lk(mu_);
    game_ = on;
    if (!s_) return Ok();
    std::shared_lock slk(s_->mu);
    for (int fd : {s_->v4, s_->v6})
      if (fd >= 0)
        if (auto r = MarkGameSocket(fd, on); !r) return Fail(r.error());
    return Ok();
  }

  Result<void> Send(Buffers bufs, const Endpoint& ep) override {
    if (bufs.empty()) return Ok();
    std::shared_ptr<Sockets> s;
    {
      std::lock_guard lk(mu_);
      s = s_;
    }
    if (!s) return Fail(ClosedError());
    std::shared_lock lk(s->mu);
    if (s->closed.load(std::memory_order_acquire)) return Fail(ClosedError());
    // A mapped IPv4 address leaves by the IPv4 socket.
    const AddrPort dst(ep.Dst().Addr().Unmap(), ep.Dst().Port());
    if (!dst.IsValid()) return Fail(Errc::Invalid, "bind: no destination address");
    sockaddr_storage to;
    const SockLen tolen = ToSockaddr(dst, to);
    int fd = to.ss_family == AF_INET ? s->v4 : s->v6;
    if (fd < 0) return Fail(Errc::Unsupported, "bind: no IPv6 socket");
    // Runs of datagrams of one size (the last of a run may be shorter) go
    // as one message that the kernel cuts (UDP segmentation offload); the
    // others one message each, all in one sendmmsg.
    constexpr std::size_t kMaxSegments = 64, kMaxRun = 65000;
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, kBatch> iov;
    std::array<std::size_t, kBatch> count;
    alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, kBatch> ctl;
    std::size_t done = 0;
    while (done < bufs.size()) {
      bool gso = gso_.load(std::memory_order_relaxed);
      const std::size_t seg_limit = seg_limit_.load(std::memory_order_relaxed);
      std::size_t m = 0, i = done;
      while (i < bufs.size() && i - done < kBatch) {
        std::size_t seg = bufs[i].size(), k = 1, total = seg;
        if (gso && seg < seg_limit)
          while (i + k < bufs.size() && i + k - done < kBatch && k < kMaxSegments && total + bufs[i + k].size() <= kMaxRun &&
                 bufs[i + k].size() <= seg && seg > 0) {
            total += bufs[i + k].size();
            if (bufs[i + k++].size() < seg) break;
          }
        mmsghdr& h = msgs[m];
        h = {};
        for (std::size_t j = 0; j < k; ++j) iov[i - done + j] = {bufs[i + j].data(), bufs[i + j].size()};
        h.msg_hdr.msg_iov = &iov[i - done];
        h.msg_hdr.msg_iovlen = k;
        h.msg_hdr.msg_name = &to;
        h.msg_hdr.msg_namelen = tolen;
        if (k > 1) {
          h.msg_hdr.msg_control = ctl[m].data();
          h.msg_hdr.msg_controllen = ctl[m].size();
          cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          std::uint16_t v = static_cast<std::uint16_t>(seg);
          std::memcpy(CMSG_DATA(c), &v, sizeof v);
        }
        count[m++] = k;
        i += k;
      }
      int r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p[2] = {{fd, POLLOUT, 0}, {s->wake, POLLIN, 0}};
          (void)::poll(p, 2, 1000);
          if (p[1].revents) return Fail(ClosedError());
          continue;
        }
        // A path that cannot segment: send them one by one from now on.
        if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
          gso_ = false;
          continue;
        }
        // A segment the link cannot carry whole is refused before anything
        // of its message leaves (the first message of the call is the one
        // refused): datagrams of that size and larger go one by one from now
        // on, which the kernel fragments, and smaller runs stay joined.
        if (errno == EMSGSIZE && count[0] > 1) {
          const std::size_t seg = bufs[done].size();
          std::size_t cur = seg_limit_.load(std::memory_order_relaxed);
          while (seg < cur && !seg_limit_.compare_exchange_weak(cur, seg, std::memory_order_relaxed)) {
          }
          continue;
        }
        return Fail(Errno(Cat("bind: send to ", ep.DstToString())));
      }
      for (int j = 0; j < r; ++j) done += count[static_cast<std::size_t>(j)];
    }
    return Ok();
  }

  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    auto ap = AddrPort::Parse(text);
    if (!ap) return Fail(Errc::Invalid, Cat("bad endpoint ", Quote(text)));
    return Endpoint(*ap);
  }

  std::size_t BatchSize() const override { return kBatch; }

  Result<void> SetAhead(Ahead ahead) override {
    std::lock_guard lk(mu_);
    ahead_ = std::move(ahead);
    return Ok();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Sockets> s_;
  std::uint32_t mark_ = 0;
  bool game_ = false;  // the game queue's mark, also on sockets opened later
  Ahead ahead_;        // for the receive functions of later Opens
  std::atomic<bool> gso_{true};
  // Datagrams this large or larger are never joined into one message: the
  // link refused a segment of that size.
  std::atomic<std::size_t> seg_limit_{SIZE_MAX};
};

}  // namespace

std::shared_ptr<Bind> NewLinuxBind() { return std::make_shared<LinuxBind>(); }

Result<void> MarkGameSocket(int fd, bool on) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(Errno("bind: getsockname"));
  int tos = on ? kGameDSCP << 2 : 0;
  if (ss.ss_family == AF_INET6) {
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) != 0)
      return Fail(Errno("bind: setsockopt IPV6_TCLASS"));
    // A dual-stack socket sends IPv4 too; a socket bound to IPv6 only refuses
    // the IPv4 option, which is then nothing to set.
    (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  } else if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
    return Fail(Errno("bind: setsockopt IP_TOS"));
  }
  int prio = on ? kGamePriority8021 : 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio) != 0)
    return Fail(Errno("bind: setsockopt SO_PRIORITY"));
  return Ok();
}

}  // namespace velmo::wg
