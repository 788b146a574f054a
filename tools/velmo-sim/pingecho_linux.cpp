#include "pingecho_linux.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <linux/icmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <queue>
#include <vector>

#include "base/strings.h"
#include "probe/icmp.h"

namespace velmo::sim {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kMaxPacket = 65536;
constexpr std::size_t kMaxDue = 100000;  // answers held back at once; more are dropped

Error EchoErrno(const std::string& what) { return Error(Errc::IO, Cat("ping echo: ", what, ": ", std::strerror(errno))); }

// Sends an echo reply with the request's ICMP part from `from` to `to`.
void Reply(int fd, std::uint32_t from, std::uint32_t to, std::vector<std::uint8_t>& icmp) {
  icmp[0] = 0;  // echo reply
  icmp[2] = icmp[3] = 0;
  std::uint16_t sum = probe::InternetChecksum(icmp);
  icmp[2] = static_cast<std::uint8_t>(sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(sum);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = to;
  // The answer leaves from the address that was asked.
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  iovec iov{icmp.data(), icmp.size()};
  msghdr m{};
  m.msg_name = &dst;
  m.msg_namelen = sizeof dst;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = from;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  [[maybe_unused]] auto n = ::sendmsg(fd, &m, MSG_DONTWAIT);
}

}  // namespace

bool PingLost(std::uint64_t n, double loss_pct) {
  if (loss_pct <= 0) return false;
  auto share = [&](std::uint64_t k) { return std::floor(static_cast<double>(k) * loss_pct / 100); };
  return share(n + 1) > share(n);
}

struct PingEcho::Due {
  Steady::time_point at;
  std::uint64_t order;
  std::uint32_t from, to;  // network order
  std::vector<std::uint8_t> icmp;
  bool operator>(const Due& o) const { return at != o.at ? at > o.at : order > o.order; }
};

Result<std::unique_ptr<PingEcho>> PingEcho::Start(const testing::Netns& ns, std::map<IPAddr, PingPath> paths) {
  std::unique_ptr<PingEcho> p(new PingEcho());
  p->paths_ = std::move(paths);
  Result<void> made = Ok();
  auto ran = ns.Do([&] {
    // The socket first: should it fail, the kernel still answers.
    p->fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (p->fd_ < 0) {
      made = Fail(EchoErrno("socket"));
      return;
    }
    icmp_filter f{};
    f.data = ~(1u << ICMP_ECHO);  // only echo requests reach the socket
    if (::setsockopt(p->fd_, SOL_RAW, ICMP_FILTER, &f, sizeof f) != 0) {
      made = Fail(EchoErrno("filter"));
      return;
    }
    // /proc/sys/net belongs to the namespace of whoever opens it.
    int fd = ::open("/proc/sys/net/ipv4/icmp_echo_ignore_all", O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::write(fd, "1", 1) == 1;
    if (!ok) made = Fail(EchoErrno("switch off the kernel's echo answers"));
    if (fd >= 0) ::close(fd);
  });
  if (!ran) return Fail(ran.error());
  if (!made) return Fail(made.error());
  p->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (p->stop_ < 0) return Fail(EchoErrno("eventfd"));
  p->thread_ = std::thread([q = p.get()] { q->loop(); });
  return p;
}

PingEcho::~PingEcho() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (stop_ >= 0) ::close(stop_);
}

void PingEcho::loop() {
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  std::uint64_t order = 0;
  std::vector<std::uint8_t> buf(kMaxPacket);
  // Counted before it leaves, so that whoever sees the answer sees it counted.
  auto answer = [&](std::uint32_t from, std::uint32_t to, std::vector<std::uint8_t>& icmp) {
    ++answered_;
    Reply(fd_, from, to, icmp);
  };
  for (;;) {
    int timeout = -1;
    if (!due.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due.top().at - Steady::now()).count();
      timeout = static_cast<int>(std::max<long>(0, left));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && fds[1].revents) return;
    if (n > 0 && fds[0].revents) {
      for (;;) {
        ssize_t got = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) break;
        // A raw IPv4 socket hands over the whole packet: the header tells
        // who asked whom. Fragments and short or odd packets are left alone.
        const auto len = static_cast<std::size_t>(got);
        if (len < sizeof(iphdr)) continue;
        iphdr ip;
        std::memcpy(&ip, buf.data(), sizeof ip);
        const std::size_t hl = static_cast<std::size_t>(ip.ihl) * 4;
        if (ip.version != 4 || hl < sizeof ip || len < hl + 8 || (ntohs(ip.frag_off) & 0x3FFF) != 0) continue;
        if (buf[hl] != ICMP_ECHO || buf[hl + 1] != 0) continue;
        std::vector<std::uint8_t> icmp(buf.begin() + static_cast<std::ptrdiff_t>(hl), buf.begin() + static_cast<std::ptrdiff_t>(len));
        const IPAddr asked = IPAddr::V4Bytes(reinterpret_cast<const std::uint8_t*>(&ip.daddr));
        auto path = paths_.find(asked);
        if (path == paths_.end()) {
          answer(ip.daddr, ip.saddr, icmp);
          continue;
        }
        if (PingLost(seen_[asked]++, path->second.LossPct)) {
          ++lost_;
          continue;
        }
        if (path->second.Delay <= Duration::zero()) {
          answer(ip.daddr, ip.saddr, icmp);
          continue;
        }
        if (due.size() >= kMaxDue) continue;
        due.push(Due{Steady::now() + path->second.Delay, order++, ip.daddr, ip.saddr, std::move(icmp)});
      }
    }
    for (auto now = Steady::now(); !due.empty() && due.top().at <= now;) {
      Due d = due.top();
      due.pop();
      answer(d.from, d.to, d.icmp);
    }
  }
}

}  // namespace velmo::sim
