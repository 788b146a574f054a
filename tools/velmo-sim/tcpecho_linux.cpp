/*
 * Runs TCP echo listeners and their connections on one thread around an epoll set. Start opens the
 * listeners inside the namespace, registers them with a stop eventfd, and only then launches the
 * thread. From there loop accepts connections and passes readiness to serve, which moves bytes
 * through a per-connection buffer and calls drop when a connection ends. The destructor signals
 * the eventfd and joins before it closes what is left.
 */
#include "tcpecho_linux.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/strings.h"
#include <arpa/inet.h>

namespace velmo::sim {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
// Checked after a read, so a buffer can pass it by just under one chunk: 255 KiB unsent plus a 64
// KiB read makes 319 KiB.
constexpr std::size_t kMaxOut = 256 * 1024;  // unsent data that stops the reading
}  // namespace

struct TCPEcho::Conn {
  int fd = -1;
  bool listener = false;
  std::size_t at = 0;  // its place in conns_
  std::string out;
  bool eof = false;
  bool writing = false;  // waiting for room (EPOLLOUT) instead of data
};

Result<std::unique_ptr<TCPEcho>> TCPEcho::Start(const testing::Netns& ns, const std::vector<AddrPort>& listen) {
  std::unique_ptr<TCPEcho> t(new TCPEcho());
  Result<void> made = Ok();
  // A socket stays in the namespace it was created in, so only this setup has to run inside ns;
  // the serving thread does not.
  auto ran = ns.Do([&] {
    for (const AddrPort& a : listen) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        made = Fail(Errc::IO, Cat("tcp echo: socket: ", std::strerror(errno)));
        return;
      }
      auto l = std::make_unique<Conn>();
      l->fd = fd;
      l->listener = true;
      l->at = t->conns_.size();
      // Stored before bind and listen, so that when either fails the destructor of t closes the
      // descriptor.
      t->conns_.push_back(std::move(l));
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(a.Port());
      sin.sin_addr.s_addr = htonl(a.Addr().Unmap().As4());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0 || ::listen(fd, 4096) < 0) {
        made = Fail(Errc::IO, Cat("tcp echo ", a, ": ", std::strerror(errno)));
        return;
      }
    }
  });
  if (!ran) return Fail(ran.error());
  if (!made) return Fail(made.error());
  t->ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  t->stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->ep_ < 0 || t->stop_ < 0) return Fail(Errc::IO, Cat("tcp echo: epoll: ", std::strerror(errno)));
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The null pointer marks the stop event; listeners and connections carry their Conn.
  ev.data.ptr = nullptr;
  ::epoll_ctl(t->ep_, EPOLL_CTL_ADD, t->stop_, &ev);
  for (auto& l : t->conns_) {
    ev.data.ptr = l.get();
    ::epoll_ctl(t->ep_, EPOLL_CTL_ADD, l->fd, &ev);
  }
  // Comes last because the thread uses conns_ and ep_ without a lock.
  t->thread_ = std::thread([p = t.get()] { p->loop(); });
  return t;
}

TCPEcho::~TCPEcho() {
  // Not joinable when Start failed before launching the thread; the descriptors still need
  // closing.
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  for (auto& c : conns_) ::close(c->fd);
  if (ep_ >= 0) ::close(ep_);
  if (stop_ >= 0) ::close(stop_);
}

void TCPEcho::drop(Conn* c) {
  ::close(c->fd);  // also leaves the epoll set
  std::size_t at = c->at;
  // Constant-time removal: with five entries, dropping index 2 moves entry 4 there and updates its
  // index. The pop then frees c.
  std::swap(conns_[at], conns_.back());
  conns_[at]->at = at;
  conns_.pop_back();
}

// May free c through drop, so callers must not touch it afterwards.
void TCPEcho::serve(Conn* c, bool readable) {
  static thread_local std::string buf(kChunk, '\0');
  if (readable && !c->writing) {
    ssize_t n = ::recv(c->fd, buf.data(), buf.size(), 0);
    if (n == 0) {
      c->eof = true;
    } else if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) return drop(c);
    } else {
      c->out.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  while (!c->out.empty()) {
    ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      return drop(c);
    }
    c->out.erase(0, static_cast<std::size_t>(n));
  }
  // A peer that has finished sending still gets its remaining bytes before the close.
  if (c->out.empty() && c->eof) return drop(c);
  bool writing = !c->out.empty() && (c->out.size() >= kMaxOut || c->eof);
  if (writing != c->writing) {
    c->writing = writing;
    epoll_event ev{};
    ev.events = writing ? EPOLLOUT : EPOLLIN;
    ev.data.ptr = c;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c->fd, &ev);
  }
}

void TCPEcho::loop() {
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(ep_, evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Epoll reports a descriptor at most once per batch, so dropping one connection leaves no
    // stale pointer in later entries.
    for (int i = 0; i < n; ++i) {
      void* p = evs[i].data.ptr;
      if (!p) return;  // stopped
      auto* c = static_cast<Conn*>(p);
      if (c->listener) {
        for (;;) {
          sockaddr_in sin{};
          socklen_t len = sizeof sin;
          int fd = ::accept4(c->fd, reinterpret_cast<sockaddr*>(&sin), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          accepted_.fetch_add(1);
          AddrPort from(IPAddr::V4(ntohl(sin.sin_addr.s_addr)), ntohs(sin.sin_port));
          auto nc = std::make_unique<Conn>();
          nc->fd = fd;
          // Queued before any read, so the address line precedes echoed data.
          nc->out = Cat(from, "\n");
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.ptr = nc.get();
          ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
          Conn* raw = nc.get();
          nc->at = conns_.size();
          conns_.push_back(std::move(nc));
          serve(raw, false);
        }
        continue;
      }
      // With input pending, serve reads first and meets the end or error through recv.
      if (evs[i].events & (EPOLLERR | EPOLLHUP) && !(evs[i].events & EPOLLIN)) {
        drop(c);
        continue;
      }
      serve(c, (evs[i].events & EPOLLIN) != 0);
    }
  }
}

}  // namespace velmo::sim
