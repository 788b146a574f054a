/*
 * Drives WireGuard daemons over their control sockets and puts a recording UDP forwarder between
 * two of them. UapiGet and UapiSet send one request per connection through Exchange, and
 * StartDaemon polls with UapiGet until the daemon answers. A Relay binds its sockets inside a
 * namespace, then one thread forwards both ways and logs datagrams under mu_, which Taken, Clear
 * and CountFromRight also take. MoveRight swaps the right socket and wakes that thread through an
 * eventfd; Inject bypasses it with a socket of its own.
 */
#include "e2e.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "wg/protocol/keys.h"

namespace velmo::wge2e {

namespace {

Result<std::string> Exchange(const std::string& ifname, const std::string& request) {
  std::string path = Cat("/var/run/wireguard/", ifname, ".sock");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return Fail(Errc::Unavailable, Cat("connect ", path, ": ", std::strerror(errno)));
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return Fail(Errc::IO, "send request");
  }
  std::string got;
  char buf[4096];
  // An answer may come in several pieces, so reading goes on until a blank line follows "errno=".
  // End of stream, an error or the 10 s receive timeout also ends the loop, and the text is then
  // judged as it stands.
  while (got.find("errno=") == std::string::npos || got.find("\n\n", got.find("errno=")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t e = got.find("errno=");
  if (e == std::string::npos) return Fail(Errc::Protocol, Cat("no errno in answer ", Quote(got)));
  // For "errno=0" and its newline, the newline is at e + 7, so the length is 7 - 6 = 1 and num is
  // "0".
  std::string num = got.substr(e + 6, got.find('\n', e) - e - 6);
  if (num != "0") return Fail(Errc::IO, Cat("errno=", num));
  return got.substr(0, e);
}

Error Errno(std::string_view what) { return Error(Errc::IO, Cat(what, ": ", std::strerror(errno))); }

sockaddr_in Sin(const AddrPort& ap) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(ap.Port());
  std::memcpy(&s.sin_addr, ap.Addr().Unmap().Bytes(), 4);
  return s;
}

Result<int> UdpSocket(const testing::Netns& ns, const AddrPort& at) {
  int fd = -1;
  int err = 0;
  // A socket belongs to the namespace it was created in, so this descriptor keeps working in ns
  // when another thread uses it later.
  auto r = ns.Do([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in s = Sin(at);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  });
  if (!r) return Fail(r.error());
  if (fd < 0) return Fail(Errc::IO, Cat("bind ", at, ": ", std::strerror(err)));
  return fd;
}

}  // namespace

Result<std::string> UapiGet(const std::string& ifname) { return Exchange(ifname, "get=1\n\n"); }

Result<void> UapiSet(const std::string& ifname, const std::string& text) {
  // text must end its last line with a newline; the one added here then forms the blank line that
  // ends the request.
  auto r = Exchange(ifname, Cat("set=1\n", text, "\n"));
  if (!r) return Fail(r.error());
  return Ok();
}

std::string GetValue(const std::string& text, const std::string& key) {
  // The "=" is part of the match and the match must be at the line's start, so key "h1" doesn't
  // find "h10=". The first match wins, and an empty value reads the same as an absent key.
  std::string want = key + "=";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.rfind(want, 0) == 0) return line.substr(want.size());
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return "";
}

Result<std::unique_ptr<testing::Process>> StartDaemon(const testing::Netns& ns, const std::string& bin,
                                                      const std::string& ifname) {
  std::vector<std::string> cmd = {"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=verbose", bin,
                                  "-f", ifname};
  auto p = ns.Start(cmd);
  if (!p) return Fail(p.error());
  for (int i = 0; i < 500; ++i) {
    // The socket is reached by path, so no switch into ns is needed. 500 tries with 10 ms pauses
    // give the daemon about 5 s, and one that has exited fails at once with its output.
    if (UapiGet(ifname)) return p;
    if (!(*p)->Running()) return Fail(Errc::IO, Cat(bin, " ended: ", (*p)->Output()));
    ::usleep(10000);
  }
  return Fail(Errc::Timeout, Cat(bin, " did not answer on its socket: ", (*p)->Output()));
}

Keypair NewKeypair() {
  wg::Key k = wg::GeneratePrivateKey();
  wg::Key pub = wg::PublicKeyOf(k);
  return {wg::KeyToHex(k), wg::KeyToBase64(k), wg::KeyToHex(pub), wg::KeyToBase64(pub)};
}

Result<std::unique_ptr<Relay>> Relay::Start(const testing::Netns& ns, IPAddr addr, std::uint16_t left_port,
                                            std::uint16_t right_port, AddrPort right) {
  std::unique_ptr<Relay> r(new Relay());
  r->ns_ = &ns;
  r->addr_ = addr;
  r->right_ = right;
  // An early return below destroys r, whose destructor closes just the descriptors that are no
  // longer -1. The thread starts last, since Loop reads these fields without a lock.
  auto l = UdpSocket(ns, AddrPort(addr, left_port));
  if (!l) return Fail(l.error());
  r->left_ = *l;
  auto rt = UdpSocket(ns, AddrPort(addr, right_port));
  if (!rt) return Fail(rt.error());
  r->rightfd_ = *rt;
  r->wake_ = ::eventfd(0, EFD_CLOEXEC);
  r->t_ = std::thread([p = r.get()] { p->Loop(); });
  return r;
}

Relay::~Relay() {
  stop_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  // Joined before the closes, so the loop never polls a descriptor number that has been closed or
  // reused.
  if (t_.joinable()) t_.join();
  for (int fd : old_) ::close(fd);
  for (int fd : {left_, rightfd_.load(), wake_})
    if (fd >= 0) ::close(fd);
}

void Relay::Loop() {
  std::vector<std::uint8_t> buf(65536);
  while (!stop_) {
    // Read once per pass, so the poll and the forwarding use the same socket even if MoveRight
    // swaps it meanwhile.
    int rfd = rightfd_.load();
    pollfd p[3] = {{left_, POLLIN, 0}, {rfd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 3, 100) < 0) continue;
    if (p[2].revents) {
      std::uint64_t v;
      // Reading resets the eventfd's counter; otherwise later polls would return at once. The next
      // pass picks up stop_ or the new right socket.
      [[maybe_unused]] auto r = ::read(wake_, &v, sizeof v);
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      if (!p[side].revents) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(p[side].fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) continue;
      std::lock_guard lk(mu_);
      seen_.push_back(Seen{side == 0, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
      if (side == 0) {
        left_peer_ = AddrPort(IPAddr::V4Bytes(reinterpret_cast<std::uint8_t*>(&from.sin_addr)), ntohs(from.sin_port));
        sockaddr_in to = Sin(right_);
        ::sendto(rfd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      } else if (left_peer_.IsValid()) {
        sockaddr_in to = Sin(left_peer_);
        ::sendto(left_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  }
}

Result<void> Relay::MoveRight(std::uint16_t port) {
  auto fd = UdpSocket(*ns_, AddrPort(addr_, port));
  if (!fd) return Fail(fd.error());
  std::lock_guard lk(mu_);
  // The old socket stays open because Loop may still be polling it.
  old_.push_back(rightfd_.exchange(*fd));
  std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  return Ok();
}

std::vector<Seen> Relay::Taken() const {
  std::lock_guard lk(mu_);
  return seen_;
}

void Relay::Clear() {
  std::lock_guard lk(mu_);
  seen_.clear();
}

std::size_t Relay::CountFromRight() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (auto& s : seen_) n += !s.from_left;
  return n;
}

Result<int> Relay::Inject(const std::vector<std::vector<std::uint8_t>>& datagrams, std::uint16_t port,
                          std::chrono::milliseconds wait) {
  auto fd = UdpSocket(*ns_, AddrPort(addr_, port));
  if (!fd) return Fail(fd.error());
  sockaddr_in to = Sin(right_);
  for (auto& d : datagrams)
    if (::sendto(*fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      ::close(*fd);
      return Fail(Errno("inject"));
    }
  int answers = 0;
  auto until = std::chrono::steady_clock::now() + wait;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    // The time left is taken anew each round, so arriving datagrams don't stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) > 0 && ::recv(*fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) ++answers;
  }
  ::close(*fd);
  return answers;
}

}  // namespace velmo::wge2e
