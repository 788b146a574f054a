#include "probe/conn_linux.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/strings.h"

namespace velmo::probe {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Errc ErrcOfErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
      return Errc::Unavailable;
    default:
      return Errc::IO;
  }
}

Errc ErrcOfOpen(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return Errc::Exhausted;
    case EPERM:
    case EACCES:
      return Errc::Permission;
    default:
      return Errc::IO;
  }
}

std::string InterfaceOf(const IPAddr& a_in) {
  const IPAddr a = a_in.Unmap();
  if (!a.IsValid()) return {};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string name;
  for (ifaddrs* i = list; i && name.empty(); i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    if (FromSockaddr(ss).Addr().Unmap() == a) name = i->ifa_name;
  }
  ::freeifaddrs(list);
  return name;
}

Result<void> BindToInterfaceOf(int fd, const IPAddr& src) {
  if (!src.IsValid() || src.Unmap().IsUnspecified()) return {};
  const std::string dev = InterfaceOf(src);
  if (dev.empty()) return {};
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())) != 0) {
    int err = errno;
    return Fail(ErrcOfOpen(err), Cat("bind to ", dev, ": ", ErrnoText(err)));
  }
  return {};
}

SocketConn::SocketConn(int fd, Options o) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), opt_(std::move(o)) {
  // Arrival stamps, so that a round trip does not include how long the
  // reading thread took to wake.
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  local_ = LocalAddrOf(fd_);
}

SocketConn::~SocketConn() { Close(); }

bool SocketConn::Enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void SocketConn::Leave() {
  std::lock_guard lk(mu_);
  if (--inside_ == 0) idle_.notify_all();
}

void SocketConn::Close() {
  std::unique_lock lk(mu_);
  if (closed_) return;
  closed_ = true;
  closing_.store(true, std::memory_order_release);
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  // The descriptor is released only after every call has left it, so that a
  // reader never polls a number that the system has already handed out again.
  idle_.wait(lk, [&] { return inside_ == 0; });
  ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  fd_ = wake_ = -1;
}

Error SocketConn::OpError(const char* op, int err) const {
  return Error(ErrcOfErrno(err), Cat(op, " ", opt_.network, " ", local_, "->", opt_.remote.Addr().IsValid() ? opt_.remote.ToString() : std::string(), ": ", ErrnoText(err)));
}

Result<void> SocketConn::Write(std::span<const std::uint8_t> datagram) {
  if (!Enter()) return Fail(Errc::Closed, "use of closed network connection");
  ssize_t n;
  do n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  int err = errno;
  Leave();
  if (n < 0) return Fail(OpError("write", err));
  return Ok();
}

namespace {

// The monotonic time of a datagram's arrival from its stamp (system time):
// its age by the system clock, taken off the monotonic time now. A stamp in
// the future or older than a second (the clock was set meanwhile) is no use.
std::optional<MonoTime> ArrivalOf(const msghdr& mh) {
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&mh)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&mh), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    MonoTime mono = std::chrono::steady_clock::now();
    auto age = std::chrono::seconds(now.tv_sec - ts.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - ts.tv_nsec);
    if (age < Duration::zero() || age > std::chrono::seconds(1)) return std::nullopt;
    return mono - age;
  }
  return std::nullopt;
}

}  // namespace

Result<std::size_t> SocketConn::Read(std::span<std::uint8_t> buf, MonoTime deadline, MonoTime* received_at) {
  if (!Enter()) return Fail(Errc::Closed, "use of closed network connection");
  struct Guard {
    SocketConn* c;
    ~Guard() { c->Leave(); }
  } guard{this};
  const IPAddr want = opt_.remote.Addr().Unmap();
  for (;;) {
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
    msghdr mh{};
    mh.msg_name = &ss;
    mh.msg_namelen = sizeof ss;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) {
      std::size_t got = std::min(static_cast<std::size_t>(n), buf.size());
      if (opt_.filter_source && FromSockaddr(ss).Addr().Unmap() != want) {
        // Another host's datagram: skip it, but never past the deadline or
        // a close.
        if (closing_.load(std::memory_order_acquire)) return Fail(Errc::Closed, "use of closed network connection");
        if (std::chrono::steady_clock::now() >= deadline) return Fail(Errc::Timeout, Cat("read ", opt_.network, " ", local_, ": i/o timeout"));
        continue;
      }
      if (opt_.strip_ipv4) {
        std::size_t ihl = got > 0 ? static_cast<std::size_t>(buf[0] & 0x0F) * 4 : 0;
        if (ihl > got) ihl = got;
        std::memmove(buf.data(), buf.data() + ihl, got - ihl);
        got -= ihl;
      }
      if (received_at)
        if (auto at = ArrivalOf(mh)) *received_at = *at;
      return got;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return Fail(OpError("read", err));
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return Fail(Errc::Timeout, Cat("read ", opt_.network, " ", local_, ": i/o timeout"));
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(left).count());
    ts.tv_nsec = static_cast<long>((left - std::chrono::seconds(ts.tv_sec)).count());
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::ppoll(p, wake_ >= 0 ? 2 : 1, &ts, nullptr);
    if (r < 0 && errno != EINTR) return Fail(OpError("read", errno));
    if (r > 0 && p[1].revents) return Fail(Errc::Closed, "use of closed network connection");
  }
}

}  // namespace velmo::probe
