// TUN device on /dev/net/tun (layer 3, no packet information header, with
// virtio-net headers). The MTU and the up flag are set by ioctl; a netlink
// watch reports link changes. Read blocks in the read of the first packet
// and takes more without waiting only while traffic is heavy (the last
// extra read found a packet), so a lone packet costs one read; Close wakes
// blocked readers by deleting the interface, after which every read of its
// descriptors fails at once. A kernel whose device cannot be read without
// waiting per call gets non-blocking descriptors instead: Read then polls
// the device beside an eventfd that Close signals after a read found it
// empty. Write joins runs of TCP segments of one flow into one
// large packet (gro.h), which the kernel takes in one write.
//
// The device is made with queues (kQueues descriptors on one interface):
// queue 0 at once, the others detached until AttachQueues, so that a user of
// queue 0 alone loses nothing. Each queue keeps its own read state; writes
// need no lock of ours, so the queues' writers run side by side.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "wg/tun/tun.h"
#include "wg/tun/gro.h"

namespace velmo::wg {

namespace {

// Enough for a large TCP packet of the kernel cut into MTU-sized segments.
constexpr std::size_t kTunBatch = 128;
// Queues in all: queue 0 and the ones AttachQueues may add.
constexpr std::size_t kQueues = 2;
// On light traffic, one Read in this many tries a read past its first
// packet, to notice traffic becoming heavy.
constexpr unsigned kProbeEvery = 8;

Error TunErrno(std::string_view what, int err = errno) {
  Errc c = err == EPERM || err == EACCES ? Errc::Permission : Errc::IO;
  return Error(c, Cat(what, ": ", std::strerror(err)));
}

Error TunClosed() { return Error(Errc::Closed, "tun: device closed"); }

class LinuxTun final : public Tun, public PartialChecksums, public TunQueues, public TunInterface {
 public:
  ~LinuxTun() override {
    (void)Close();
  }

  Result<void> Init(const std::string& name, int mtu) {
    if (name.empty() || name.size() >= IFNAMSIZ) return Fail(Errc::Invalid, Cat("tun: bad interface name ", Quote(name)));
    if (mtu < 68 || mtu > 65535) return Fail(Errc::Invalid, Cat("tun: bad MTU ", mtu));
    queues_.push_back(std::make_unique<Queue>());
    Queue& q0 = *queues_[0];
    q0.fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (q0.fd < 0) return Fail(TunErrno("tun: open /dev/net/tun"));
    short flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    // The device is made, never joined: a device of that name that exists
    // (another session's, still going) is refused, not attached to, so that
    // its end cannot take ours with it. Only the first queue asks so; the
    // others attach to the device it made.
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = static_cast<short>(flags | IFF_MULTI_QUEUE | IFF_TUN_EXCL);
    if (::ioctl(q0.fd, TUNSETIFF, &ifr) == 0) {
      flags = static_cast<short>(flags | IFF_MULTI_QUEUE);
    } else {
      if (errno == EBUSY) return Fail(Errc::Exists, Cat("tun: create ", name, ": an interface of that name exists"));
      // A system without queues: one descriptor, as before them.
      ifr.ifr_flags = static_cast<short>(flags | IFF_TUN_EXCL);
      if (::ioctl(q0.fd, TUNSETIFF, &ifr) != 0) {
        if (errno == EBUSY) return Fail(Errc::Exists, Cat("tun: create ", name, ": an interface of that name exists"));
        return Fail(TunErrno(Cat("tun: create ", name)));
      }
    }
    name_ = ifr.ifr_name;
    q0.Alloc();
    // Reads that do not wait, asked per call, on a descriptor that does: the
    // device is down and empty, so a kernel that has them says so.
    // A persistent device was made by somebody else and outlives us: Close
    // must not delete it, so its readers cannot block.
    {
      ifreq cur{};
      const bool persistent = ::ioctl(q0.fd, TUNGETIFF, &cur) != 0 || (cur.ifr_flags & IFF_PERSIST) != 0;
      iovec probe = {q0.scratch.data(), q0.scratch.size()};
      nowait_ = !persistent && ::preadv2(q0.fd, &probe, 1, -1, RWF_NOWAIT) < 0 &&
                (errno == EAGAIN || errno == EWOULDBLOCK);
      if (!nowait_ && !SetNonBlocking(q0.fd)) return Fail(TunErrno("tun: set non-blocking"));
    }
    int hdr = static_cast<int>(VnetHdr::kSize);
    if (::ioctl(q0.fd, TUNSETVNETHDRSZ, &hdr) != 0) return Fail(TunErrno("tun: set header size"));
    // The kernel may leave checksums and TCP segmentation to us; Read
    // finishes both. Without it, packets come whole.
    if (::ioctl(q0.fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
      unsigned none = 0;
      ::ioctl(q0.fd, TUNSETOFFLOAD, none);
    }
    // The other queues, detached before the link is up, so that nothing
    // reaches them until they are attached (and read).
    if (flags & IFF_MULTI_QUEUE)
      while (queues_.size() < kQueues) {
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | (nowait_ ? 0 : O_NONBLOCK));
        if (fd < 0) break;
        ifreq more{};
        std::memcpy(more.ifr_name, name_.data(), name_.size());
        more.ifr_flags = flags;
        ifreq off{};
        off.ifr_flags = IFF_DETACH_QUEUE;
        if (::ioctl(fd, TUNSETIFF, &more) != 0 || ::ioctl(fd, TUNSETQUEUE, &off) != 0) {
          ::close(fd);
          break;
        }
        queues_.push_back(std::make_unique<Queue>());
        queues_.back()->fd = fd;
      }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Fail(TunErrno("tun: eventfd"));
    ctl_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctl_ < 0) return Fail(TunErrno("tun: control socket"));
    if (nowait_) {
      del_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
      if (del_ < 0) return Fail(TunErrno("tun: netlink socket"));
    }
    ifreq q{};
    std::memcpy(q.ifr_name, name_.data(), name_.size());
    if (::ioctl(ctl_, SIOCGIFINDEX, &q) != 0) return Fail(TunErrno("tun: interface index"));
    ifindex_ = q.ifr_ifindex;
    if (auto r = SetMTU(mtu); !r) return r;
    q = {};
    std::memcpy(q.ifr_name, name_.data(), name_.size());
    if (::ioctl(ctl_, SIOCGIFFLAGS, &q) != 0) return Fail(TunErrno("tun: get flags"));
    q.ifr_flags = static_cast<short>(q.ifr_flags | IFF_UP);
    if (::ioctl(ctl_, SIOCSIFFLAGS, &q) != 0) return Fail(TunErrno("tun: bring up"));
    up_ = true;
    mtu_ = mtu;
    StartWatch();
    return Ok();
  }

  Result<std::size_t> Read(Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) override {
    return ReadQueue(0, bufs, sizes, {}, offset);
  }

  Result<std::size_t> ReadPartial(Buffers bufs, std::span<std::size_t> sizes, std::span<bool> partial,
                                  std::size_t offset) override {
    if (partial.empty()) return std::size_t{0};
    return ReadQueue(0, bufs, sizes, partial, offset);
  }

  Result<void> WritePartial(std::span<const std::uint8_t> pkt) override { return WritePartialQueue(0, pkt); }

  Result<std::size_t> AttachQueues(std::size_t want) override {
    std::shared_lock lk(mu_);
    if (closed_.load(std::memory_order_acquire)) return Fail(TunClosed());
    std::lock_guard alk(attach_mu_);
    std::size_t n = attached_.load(std::memory_order_relaxed);
    for (; n < std::min(want, queues_.size()); ++n) {
      Queue& q = *queues_[n];
      ifreq on{};
      on.ifr_flags = IFF_ATTACH_QUEUE;
      if (::ioctl(q.fd, TUNSETQUEUE, &on) != 0) break;  // the caller reads the ones attached
      q.Alloc();
      attached_.store(n + 1, std::memory_order_release);
    }
    return attached_.load(std::memory_order_relaxed);
  }

  Result<std::size_t> ReadQueue(std::size_t qi, Buffers bufs, std::span<std::size_t> sizes, std::span<bool> partial,
                                std::size_t offset) override {
    std::shared_lock lk(mu_);
    if (qi >= attached_.load(std::memory_order_acquire)) return Fail(Errc::Invalid, Cat("tun: no queue ", qi));
    return ReadSome(*queues_[qi], bufs, sizes, partial, offset);
  }

  Result<void> WritePartialQueue(std::size_t qi, std::span<const std::uint8_t> pkt) override {
    std::shared_lock lk(mu_);
    if (closed_.load(std::memory_order_acquire)) return Fail(TunClosed());
    if (qi >= attached_.load(std::memory_order_acquire)) return Fail(Errc::Invalid, Cat("tun: no queue ", qi));
    std::optional<VnetHdr> h = PartialHeader(pkt);
    if (!h) return Fail(Errc::Invalid, "tun: not a packet whose checksum can be left partial");
    std::uint8_t vh[VnetHdr::kSize];
    h->Put(vh);
    return WriteOne(queues_[qi]->fd, vh, sizeof vh, pkt.data(), pkt.size());
  }

 private:
  // One queue's descriptor and read state: a large packet held for the
  // segments still to hand out, whether the last read found it empty (for
  // non-blocking descriptors) and whether the last extra read found a packet
  // (for blocking ones).
  struct Queue {
    int fd = -1;
    std::mutex read_mu;
    bool drained = false;
    bool busy = false;
    unsigned light = 0;  // Reads since the last extra read
    std::vector<std::uint8_t> scratch, pending;
    std::size_t pending_len = 0;
    VnetHdr pending_hdr;
    std::size_t pending_next = 0, pending_count = 0;
    void Alloc() {
      if (scratch.empty()) scratch.resize(kTunWholePacket);
      if (pending.empty()) pending.resize(kTunWholePacket);
    }
  };

  // Read of queue q (mu_ held shared), keeping partial checksums when
  // partial is not empty.
  Result<std::size_t> ReadSome(Queue& q, Buffers bufs, std::span<std::size_t> sizes, std::span<bool> partial,
                               std::size_t offset) {
    std::lock_guard rlk(q.read_mu);
    std::size_t want = std::min({bufs.size(), sizes.size(), kTunBatch});
    if (!partial.empty()) want = std::min(want, partial.size());
    if (want == 0) return std::size_t{0};
    for (auto& b : bufs.first(want))
      if (b.size() <= offset) return Fail(Errc::Invalid, "tun: buffer smaller than the offset");
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Fail(TunClosed());
      std::size_t n = EmitPending(q, bufs, sizes, partial, offset, 0, want);
      // Blocking descriptors: past the first packet, another read goes
      // only while traffic is heavy, and now and then to learn that it
      // became so; on light traffic the extra read would fail on every
      // packet. A batch that stops short only leaves packets for the next
      // Read, which finds them at once.
      const bool more = q.busy || ++q.light >= kProbeEvery;
      bool tried = false, found = false;
      // The last read found the device empty: wait before reading again,
      // which saves a read that would fail on every packet of light traffic.
      if (n == 0 && q.drained) {
        if (auto w = WaitReadable(q.fd); !w) return Fail(w.error());
        q.drained = false;
        continue;
      }
      while (n < want) {
        if (nowait_ && n > 0 && !more) break;
        // A large packet may need 64 KiB: unless the caller's buffer has
        // that room, it is read into our own buffer first, so that the
        // caller's buffers need not back that much with memory.
        auto out = bufs[n].subspan(offset);
        bool in_place = out.size() >= kTunWholePacket;
        std::span<std::uint8_t> into = in_place ? out.first(kTunWholePacket) : std::span<std::uint8_t>(q.scratch);
        std::uint8_t vh[VnetHdr::kSize];
        iovec iov[2] = {{vh, sizeof vh}, {into.data(), into.size()}};
        const bool wait = nowait_ && n == 0;
        ssize_t r = wait || !nowait_ ? ::readv(q.fd, iov, 2) : ::preadv2(q.fd, iov, 2, -1, RWF_NOWAIT);
        if (!wait && nowait_) {
          tried = true;
          found = found || r >= 0;
        }
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            q.drained = !nowait_;
            break;
          }
          if (closed_.load(std::memory_order_acquire)) return Fail(TunClosed());
          if (n > 0) break;  // report what was read; the error comes back next time
          // The interface deleted under a blocked read (or before it).
          if (errno == EFAULT || errno == EBADFD) return Fail(Errc::IO, "tun: device gone");
          return Fail(TunErrno("tun: read"));
        }
        if (r < static_cast<ssize_t>(sizeof vh)) continue;
        auto pkt = into.first(static_cast<std::size_t>(r) - sizeof vh);
        VnetHdr h = VnetHdr::Get(vh);
        if ((h.gso_type & 0x7f) == VnetHdr::kGsoNone) {
          bool keep = false;
          if (h.flags & VnetHdr::kNeedsCsum) {
            std::optional<VnetHdr> ph = partial.empty() ? std::nullopt : PartialHeader(pkt);
            keep = ph && ph->csum_start == h.csum_start && ph->csum_offset == h.csum_offset;
            if (!keep && !CompleteChecksum(pkt, h)) continue;
          }
          if (!in_place) {
            if (pkt.size() > out.size()) continue;  // larger than the caller's buffer: dropped
            std::memcpy(out.data(), pkt.data(), pkt.size());
          }
          if (!partial.empty()) partial[n] = keep;
          sizes[n++] = pkt.size();
          continue;
        }
        std::size_t segs = GsoSegments(pkt, h);
        if (segs == 0) continue;  // not a kind we cut: dropped
        // The segments are cut from our own buffer; ours change places
        // instead of copying the packet when it was read there.
        if (in_place)
          std::memcpy(q.pending.data(), pkt.data(), pkt.size());
        else
          q.pending.swap(q.scratch);
        q.pending_len = pkt.size();
        q.pending_hdr = h;
        q.pending_next = 0;
        q.pending_count = segs;
        n = EmitPending(q, bufs, sizes, partial, offset, n, want);
        if (q.pending_next < q.pending_count) break;  // the rest waits for the next Read
      }
      if (tried) {
        q.busy = found;
        q.light = 0;
      }
      if (n > 0) return n;
    }
  }

 public:
  Result<std::size_t> Write(Buffers bufs, std::size_t offset) override { return WriteQueue(0, bufs, offset); }

  Result<std::size_t> WriteQueue(std::size_t qi, Buffers bufs, std::size_t offset) override {
    std::shared_lock lk(mu_);
    if (closed_.load(std::memory_order_acquire)) return Fail(TunClosed());
    if (qi >= attached_.load(std::memory_order_acquire)) return Fail(Errc::Invalid, Cat("tun: no queue ", qi));
    int fd = queues_[qi]->fd;
    // The packets without the offset, for the joining.
    thread_local std::vector<std::span<std::uint8_t>> pkts;
    thread_local std::vector<std::uint8_t> joined(VnetHdr::kSize + 65535 + 40);
    pkts.clear();
    for (auto& b : bufs) pkts.push_back(b.size() > offset ? b.subspan(offset) : std::span<std::uint8_t>());
    std::size_t i = 0;
    while (i < pkts.size()) {
      std::size_t run = gro_.load(std::memory_order_relaxed) ? GroRun(pkts, i) : 1;
      if (run >= 2) {
        VnetHdr h;
        std::size_t len = GroJoin(pkts, i, run, std::span<std::uint8_t>(joined).subspan(VnetHdr::kSize), h);
        if (len > 0) {
          h.Put(joined.data());
          auto r = WriteOne(fd, joined.data(), VnetHdr::kSize + len, nullptr, 0);
          if (r) {
            i += run;
            continue;
          }
          if (r.error().Code() != Errc::Invalid) return i > 0 ? Result<std::size_t>(i) : Fail(r.error());
          gro_ = false;  // the kernel does not take joined packets: write them one by one
        }
      }
      if (!pkts[i].empty()) {
        static const std::uint8_t none[VnetHdr::kSize] = {};
        auto r = WriteOne(fd, none, sizeof none, pkts[i].data(), pkts[i].size());
        if (!r && r.error().Code() != Errc::Invalid) return i > 0 ? Result<std::size_t>(i) : Fail(r.error());
        // An invalid packet (bad version, too short) is refused by the
        // kernel; it must not stop the packets behind it.
      }
      ++i;
    }
    return pkts.size();
  }

  std::size_t BatchSize() const override { return kTunBatch; }

  // Asked of the interface by its index: a rename keeps the device and its
  // index, and the name it was made with may be another's by then.
  Result<int> MTU() override {
    std::shared_lock lk(mu_);
    if (closed_.load()) return Fail(TunClosed());
    ifreq q{};
    if (auto r = NameNow(q, "tun: get MTU"); !r) return Fail(r.error());
    if (::ioctl(ctl_, SIOCGIFMTU, &q) != 0) return Fail(TunErrno("tun: get MTU"));
    return q.ifr_mtu;
  }

  Result<std::string> Name() override {
    std::shared_lock lk(mu_);
    if (closed_.load()) return Fail(TunClosed());
    ifreq q{};
    if (auto r = NameNow(q, "tun: name"); !r) return Fail(r.error());
    return std::string(q.ifr_name);
  }
  std::uint64_t InterfaceID() const override { return static_cast<std::uint64_t>(ifindex_); }

  void Events(TunEventFunc fn) override {
    std::lock_guard lk(ev_mu_);
    events_ = std::move(fn);
    if (events_) events_(TunEvent{up_ ? TunEvent::Up : TunEvent::Down, mtu_});
  }

  Result<void> Close() override {
    if (closed_.exchange(true)) return Ok();
    std::uint64_t one = 1;
    if (wake_ >= 0) [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
    if (watch_.joinable()) watch_.join();  // before the interface goes: no events of its going
    // Readers blocked in a read wake only when the interface goes; it would
    // go with the last descriptor anyway.
    if (nowait_) DeleteLink();
    std::unique_lock lk(mu_);  // readers and writers have left
    for (auto& q : queues_)
      if (q->fd >= 0) {
        ::close(q->fd);
        q->fd = -1;
      }
    for (int* fd : {&ctl_, &nl_, &wake_, &del_})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    std::lock_guard elk(ev_mu_);
    events_ = nullptr;
    return Ok();
  }

 private:
  // Until the device has a packet or is closed.
  Result<void> WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    int pr = ::poll(p, 2, -1);
    if (pr < 0 && errno != EINTR) return Fail(TunErrno("tun: poll"));
    if (p[1].revents) return Fail(TunClosed());
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Fail(Errc::IO, "tun: device gone");
    return Ok();
  }

  // Segments of a held large packet (with whole checksums) into
  // bufs[n...want); the new n.
  std::size_t EmitPending(Queue& q, Buffers bufs, std::span<std::size_t> sizes, std::span<bool> partial,
                          std::size_t offset, std::size_t n, std::size_t want) {
    while (q.pending_next < q.pending_count && n < want) {
      std::size_t len = GsoSegment(std::span<const std::uint8_t>(q.pending).first(q.pending_len), q.pending_hdr,
                                   q.pending_next++, bufs[n].subspan(offset));
      if (!len) continue;
      if (!partial.empty()) partial[n] = false;
      sizes[n++] = len;
    }
    return n;
  }

  // One packet: a + b (b may be empty), retried while the device is busy.
  Result<void> WriteOne(int fd, const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) {
    iovec iov[2] = {{const_cast<std::uint8_t*>(a), an}, {const_cast<std::uint8_t*>(b), bn}};
    const int cnt = bn ? 2 : 1;
    for (;;) {
      ssize_t r = nowait_ ? ::pwritev2(fd, iov, cnt, -1, RWF_NOWAIT) : ::writev(fd, iov, cnt);
      if (r >= 0) return Ok();
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
        (void)::poll(p, 2, 1000);
        if (p[1].revents) return Fail(TunClosed());
        continue;
      }
      if (errno == EINVAL) return Fail(Errc::Invalid, "tun: packet refused");
      return Fail(TunErrno("tun: write"));
    }
  }

  static bool SetNonBlocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
  }

  // Deletes our interface, which fails every read of its descriptors from
  // then on, a blocked one too. It is named by index in the namespace it
  // was made in, where del_ and ctl_ were opened (Close may run on a thread
  // of another), and only while that index is still the device's: one gone
  // already (its readers woken with it) leaves nothing to delete, and its
  // index may be another's now. The kernel deletes within the send; its
  // answer is not waited for.
  void DeleteLink() {
    if (ifindex_ <= 0 || del_ < 0 || queues_.empty()) return;
    ifreq cur{};
    if (::ioctl(queues_[0]->fd, TUNGETIFF, &cur) != 0) return;
    ifreq idx{};
    std::memcpy(idx.ifr_name, cur.ifr_name, sizeof idx.ifr_name);
    if (::ioctl(ctl_, SIOCGIFINDEX, &idx) != 0 || idx.ifr_ifindex != ifindex_) return;
    struct {
      nlmsghdr h;
      ifinfomsg i;
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = RTM_DELLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.i.ifi_family = AF_UNSPEC;
    req.i.ifi_index = ifindex_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    (void)::sendto(del_, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  }

  // The interface's name now, by its index, into q.ifr_name (in the
  // namespace the device was made in, where ctl_ was opened).
  Result<void> NameNow(ifreq& q, std::string_view what) const {
    q = {};
    q.ifr_ifindex = ifindex_;
    if (::ioctl(ctl_, SIOCGIFNAME, &q) != 0) return Fail(TunErrno(what));
    return Ok();
  }

  Result<void> SetMTU(int mtu) {
    ifreq q{};
    std::memcpy(q.ifr_name, name_.data(), name_.size());
    q.ifr_mtu = mtu;
    if (::ioctl(ctl_, SIOCSIFMTU, &q) != 0) return Fail(TunErrno("tun: set MTU"));
    return Ok();
  }

  // Link changes of our interface from rtnetlink, on a thread of their own.
  void StartWatch() {
    nl_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (nl_ < 0) return;  // no watch: events stay at the initial state
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (::bind(nl_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(nl_);
      nl_ = -1;
      return;
    }
    watch_ = std::thread([this] { Watch(); });
  }

  void Watch() {
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      pollfd p[2] = {{nl_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int pr = ::poll(p, 2, -1);
      if (pr < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      ssize_t n = ::recv(nl_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != RTM_NEWLINK) continue;
        auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        if (ifi->ifi_index != ifindex_) continue;
        int mtu = mtu_;
        int len = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len))
          if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
            std::uint32_t v;
            std::memcpy(&v, RTA_DATA(a), sizeof v);
            mtu = static_cast<int>(v);
          }
        bool up = (ifi->ifi_flags & IFF_UP) != 0;
        std::lock_guard lk(ev_mu_);
        if (mtu != mtu_) {
          mtu_ = mtu;
          if (events_) events_(TunEvent{TunEvent::MTUChanged, mtu_});
        }
        if (up != up_) {
          up_ = up;
          if (events_) events_(TunEvent{up ? TunEvent::Up : TunEvent::Down, mtu_});
        }
      }
    }
  }

  std::string name_;
  int wake_ = -1, ctl_ = -1, nl_ = -1, del_ = -1;
  int ifindex_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> gro_{true};
  // Blocking descriptors read without waiting per call (RWF_NOWAIT); fixed
  // after Init.
  bool nowait_ = false;
  // Fixed after Init; queues [0, attached_) are read and written.
  std::vector<std::unique_ptr<Queue>> queues_;
  std::atomic<std::size_t> attached_{1};
  std::mutex attach_mu_;
  std::shared_mutex mu_;  // shared by reads, writes, MTU and AttachQueues, exclusive by Close
  std::thread watch_;
  std::mutex ev_mu_;  // guards events_, up_, mtu_
  TunEventFunc events_;
  bool up_ = false;
  int mtu_ = 0;
};

}  // namespace

Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu) {
  auto t = std::make_unique<LinuxTun>();
  if (auto r = t->Init(name, mtu); !r) return Fail(r.error());
  return std::unique_ptr<Tun>(std::move(t));
}

}  // namespace velmo::wg
