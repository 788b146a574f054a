// TUN device on /dev/net/tun (layer 3, no packet information header). The MTU
// and the up flag are set by ioctl; a netlink watch reports link changes.
// Read polls the device beside an eventfd that Close signals, and drains up
// to BatchSize packets per wake-up with non-blocking reads.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/strings.h"
#include "wg/tun.h"

namespace velmo::wg {

namespace {

constexpr std::size_t kTunBatch = 32;

// err defaults to errno as it stands at the call. EPERM and EACCES become Errc::Permission, so a
// caller can tell missing rights from other failures.
Error Errno(std::string_view what, int err = errno) {
  Errc c = err == EPERM || err == EACCES ? Errc::Permission : Errc::IO;
  return Error(c, Cat(what, ": ", std::strerror(err)));
}

Error ClosedError() { return Error(Errc::Closed, "tun: device closed"); }

// Init must succeed before the other methods are used. Read, Write and MTU hold mu_ shared even
// while they wait, so no descriptor is closed under them. The watch thread uses nl_ and wake_
// without mu_, which is why Close joins it before closing them.
class LinuxTun final : public Tun {
 public:
  ~LinuxTun() override {
    (void)Close();
  }

  Result<void> Init(const std::string& name, int mtu) {
    // IFNAMSIZ is 16 on Linux, so 15 characters pass and 16 do not. The copies below rely on it:
    // the last byte of the zeroed ifr_name stays the terminator.
    if (name.empty() || name.size() >= IFNAMSIZ) return Fail(Errc::Invalid, Cat("tun: bad interface name ", Quote(name)));
    if (mtu < 68 || mtu > 65535) return Fail(Errc::Invalid, Cat("tun: bad MTU ", mtu));
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return Fail(Errno("tun: open /dev/net/tun"));
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd_, TUNSETIFF, &ifr) != 0) return Fail(Errno(Cat("tun: create ", name)));
    // The kernel writes back the name it gave, which differs from the request for a pattern such
    // as wt%d; the later ioctls need this one.
    name_ = ifr.ifr_name;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return Fail(Errno("tun: eventfd"));
    ctl_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ctl_ < 0) return Fail(Errno("tun: control socket"));
    ifreq q{};
    std::memcpy(q.ifr_name, name_.data(), name_.size());
    if (::ioctl(ctl_, SIOCGIFINDEX, &q) != 0) return Fail(Errno("tun: interface index"));
    ifindex_ = q.ifr_ifindex;
    if (auto r = SetMTU(mtu); !r) return r;
    q = {};
    std::memcpy(q.ifr_name, name_.data(), name_.size());
    if (::ioctl(ctl_, SIOCGIFFLAGS, &q) != 0) return Fail(Errno("tun: get flags"));
    q.ifr_flags = static_cast<short>(q.ifr_flags | IFF_UP);
    if (::ioctl(ctl_, SIOCSIFFLAGS, &q) != 0) return Fail(Errno("tun: bring up"));
    // The state is filled in before the watch thread starts, because that thread reports only
    // differences from it.
    up_ = true;
    mtu_ = mtu;
    StartWatch();
    return Ok();
  }

  // Puts one packet in each buffer, starting at offset; sizes leave the offset out. It waits only
  // while nothing was read: with 3 packets queued and room for 8, the fourth read gives EAGAIN and
  // the result is 3.
  Result<std::size_t> Read(Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) override {
    std::shared_lock lk(mu_);
    std::size_t want = std::min({bufs.size(), sizes.size(), kTunBatch});
    if (want == 0) return std::size_t{0};
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return Fail(ClosedError());
      std::size_t n = 0;
      while (n < want) {
        auto& b = bufs[n];
        if (b.size() <= offset) return Fail(Errc::Invalid, "tun: buffer smaller than the offset");
        ssize_t r = ::read(fd_, b.data() + offset, b.size() - offset);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (n > 0) break;  // report what was read; the error comes back next time
          return Fail(Errno("tun: read"));
        }
        sizes[n++] = static_cast<std::size_t>(r);
      }
      if (n > 0) return n;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int pr = ::poll(p, 2, -1);
      if (pr < 0 && errno != EINTR) return Fail(Errno("tun: poll"));
      // Tested before the device, so that a close is reported as Closed. After EINTR both revents
      // are still 0 from the initialiser and the loop tries again.
      if (p[1].revents) return Fail(ClosedError());
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Fail(Errc::IO, "tun: device gone");
    }
  }

  // The result counts buffers dealt with, not packets accepted: those no longer than offset and
  // those refused with EINVAL count too. Another write error once n is above 0 gives the count so
  // far instead of the error, but a close during the wait gives Closed whatever n is.
  Result<std::size_t> Write(Buffers bufs, std::size_t offset) override {
    std::shared_lock lk(mu_);
    if (closed_.load(std::memory_order_acquire)) return Fail(ClosedError());
    std::size_t n = 0;
    for (auto& b : bufs) {
      if (b.size() <= offset) {
        ++n;  // nothing to write
        continue;
      }
      for (;;) {
        ssize_t r = ::write(fd_, b.data() + offset, b.size() - offset);
        if (r >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The timeout bounds one wait, not the write: the same packet is tried again until it is
          // taken or refused, or the device is closed.
          pollfd p[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
          (void)::poll(p, 2, 1000);
          if (p[1].revents) return Fail(ClosedError());
          continue;
        }
        // An invalid packet (bad version, too short) is refused by the
        // kernel; it must not stop the packets behind it.
        if (errno == EINVAL) break;
        if (n > 0) return n;
        return Fail(Errno("tun: write"));
      }
      ++n;
    }
    return n;
  }

  std::size_t BatchSize() const override { return kTunBatch; }

  Result<int> MTU() override {
    std::shared_lock lk(mu_);
    if (closed_.load()) return Fail(ClosedError());
    ifreq q{};
    std::memcpy(q.ifr_name, name_.data(), name_.size());
    if (::ioctl(ctl_, SIOCGIFMTU, &q) != 0) return Fail(Errno("tun: get MTU"));
    return q.ifr_mtu;
  }

  Result<std::string> Name() override { return name_; }

  // fn is called at once with the current state, still under ev_mu_, so no change slips in between
  // registration and that first report. fn must not call Events itself, since the mutex is not
  // recursive.
  void Events(TunEventFunc fn) override {
    std::lock_guard lk(ev_mu_);
    events_ = std::move(fn);
    if (events_) events_(TunEvent{up_ ? TunEvent::Up : TunEvent::Down, mtu_});
  }

  Result<void> Close() override {
    // Only the first call does the work; a concurrent one may return Ok before the first has
    // finished.
    if (closed_.exchange(true)) return Ok();
    std::uint64_t one = 1;
    // The eventfd is never read, so it stays readable and one write wakes every poll on it. This
    // must precede the join and the exclusive lock, which would otherwise wait for threads asleep
    // in poll.
    if (wake_ >= 0) [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
    if (watch_.joinable()) watch_.join();
    std::unique_lock lk(mu_);  // readers and writers have left
    for (int* fd : {&fd_, &ctl_, &nl_, &wake_})
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    std::lock_guard elk(ev_mu_);
    events_ = nullptr;
    return Ok();
  }

 private:
  Result<void> SetMTU(int mtu) {
    ifreq q{};
    std::memcpy(q.ifr_name, name_.data(), name_.size());
    q.ifr_mtu = mtu;
    if (::ioctl(ctl_, SIOCSIFMTU, &q) != 0) return Fail(Errno("tun: set MTU"));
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
        // A message without IFLA_MTU keeps the known value and so reports no MTU change. No lock
        // is needed to read mtu_ here, since after Init only this thread writes it.
        int mtu = mtu_;
        int len = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len))
          if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
            std::uint32_t v;
            std::memcpy(&v, RTA_DATA(a), sizeof v);
            mtu = static_cast<int>(v);
          }
        bool up = (ifi->ifi_flags & IFF_UP) != 0;
        // Receivers run on this thread under the lock. If a message turns MTU 1400 and up into
        // 1300 and down, MTUChanged goes out first, then Down, both carrying 1300.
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
  int fd_ = -1, wake_ = -1, ctl_ = -1, nl_ = -1;
  int ifindex_ = 0;
  std::atomic<bool> closed_{false};
  std::shared_mutex mu_;  // shared by Read/Write/MTU, exclusive by Close
  std::thread watch_;
  std::mutex ev_mu_;  // guards events_, up_, mtu_
  TunEventFunc events_;
  bool up_ = false;
  int mtu_ = 0;
};

}  // namespace

Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu) {
  auto t = std::make_unique<LinuxTun>();
  // On failure t is destroyed on return, and its destructor closes whatever Init had opened.
  if (auto r = t->Init(name, mtu); !r) return Fail(r.error());
  return std::unique_ptr<Tun>(std::move(t));
}

}  // namespace velmo::wg
