/*
 * Builds a tunnel between two network namespaces with the shim running in a third between them,
 * and measures what gets through. Start creates the links, the shim process, the two WireGuard
 * devices and one UDP program socket at each end. Handshake should succeed before Stream or Both
 * counts anything, since they report only distinct sequence numbers that arrive. RecordingBind
 * sits under each device and notes copyable datagrams as they cross the outer network. StopShim
 * ends the process and hands back its printed counters.
 */
#include "testbed.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "wg/bind/bind_linux.h"
#include "wg/protocol/keys.h"

namespace velmo::shimtest {

namespace {

using namespace std::chrono_literals;

sockaddr_in Sockaddr(IPAddr a, std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  std::memcpy(&s.sin_addr, a.Bytes(), 4);
  return s;
}

// A UDP socket on addr:port, made inside ns.
Result<int> AppSocket(const testing::Netns& ns, IPAddr addr, std::uint16_t port) {
  // The socket stays in the namespace where it was created, so other threads can use it after Do
  // returns. fd and err live outside the lambda to carry its outcome back.
  int fd = -1;
  int err = 0;
  auto r = ns.Do([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      return;
    }
    int sz = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    sockaddr_in s = Sockaddr(addr, port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
      // Saved before close, which may change errno.
      err = errno;
      ::close(fd);
      fd = -1;
    }
  });
  // r reports a failure of Do itself, while a negative fd reports one of socket or bind.
  if (!r) return Fail(r.error());
  if (fd < 0) return Fail(Errc::IO, Cat("program socket on ", addr, ": ", std::strerror(err)));
  return fd;
}

// Receives datagrams on fd until stop is set and quiet has passed since; gives
// the distinct sequence numbers seen.
std::set<std::uint32_t> Collect(int fd, const std::atomic<bool>& done, Duration quiet) {
  // A set, so a datagram that arrives both as original and as copy counts once.
  std::set<std::uint32_t> seen;
  std::vector<std::uint8_t> buf(4096);
  std::optional<MonoTime> until;
  for (;;) {
    // The quiet period starts when done is first noticed and isn't extended by later arrivals. The
    // 20 ms poll timeout keeps both checks running while nothing arrives.
    if (done && !until) until = std::chrono::steady_clock::now() + quiet;
    if (until && std::chrono::steady_clock::now() >= *until) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    // Anything too short for a sequence number is ignored. The number is in host byte order, which
    // is fine because Pace writes it on the same machine.
    if (n >= 4) {
      std::uint32_t seq;
      std::memcpy(&seq, buf.data(), 4);
      seen.insert(seq);
    }
  }
  return seen;
}

// Sends n datagrams to kAppPort, each starting with tag | i. A size below 4 is raised to 4 to hold
// that number.
void Pace(int fd, IPAddr to, std::size_t n, std::size_t size, Duration interval, std::uint32_t tag) {
  std::vector<std::uint8_t> d(std::max<std::size_t>(size, 4), 0x5A);
  sockaddr_in s = Sockaddr(to, kAppPort);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    // Send times are counted from start, so a late wake-up doesn't push back the rest: at 2 ms
    // intervals, datagram 10 is due at 20 ms however long the earlier ones took.
    std::this_thread::sleep_until(start + i * interval);
    std::uint32_t seq = tag | static_cast<std::uint32_t>(i);
    std::memcpy(d.data(), &seq, 4);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s);
  }
}

}  // namespace

// The caller must hold mu_, which guards both lists.
void RecordingBind::Note(std::vector<Seen>& to, std::span<const std::uint8_t> d, const AddrPort& peer, MonoTime at) {
  if (!format_.Copyable(d, antiloss::kObserveMaxSize)) return;
  // The mark is read only when the format has one; otherwise that bit is ordinary content.
  to.push_back({at, format_.KeyOf(d), format_.HasMark() && antiloss::Format::Marked(d), peer});
}

Result<wg::Opened> RecordingBind::Open(std::uint16_t port) {
  // A nonzero port_ overrides the port asked for. The server uses this to stay on the port the
  // shim sends to; the client passes 0 and accepts what it is given.
  auto o = inner_->Open(port_ ? port_ : port);
  if (!o) return o;
  for (auto& fn : o->receivers) {
    // Wraps each receiver so that it notes what it returns. The closure keeps the inner function
    // but only a plain this, so the RecordingBind must outlive the receivers.
    fn = [this, inner = std::move(fn)](wg::Buffers bufs, std::span<std::size_t> sizes,
                                       std::span<wg::Endpoint> eps) -> Result<std::size_t> {
      auto n = inner(bufs, sizes, eps);
      if (!n) return n;
      auto now = std::chrono::steady_clock::now();
      // Locked only after inner returns, so a receiver waiting for traffic doesn't hold up
      // Received() or Sent(). The whole batch shares one time.
      std::lock_guard lk(mu_);
      for (std::size_t i = 0; i < *n; ++i)
        Note(received_, std::span<const std::uint8_t>(bufs[i].data(), sizes[i]), eps[i].Dst(), now);
      return n;
    };
  }
  return o;
}

Result<void> RecordingBind::Send(wg::Buffers bufs, const wg::Endpoint& ep) {
  auto r = inner_->Send(bufs, ep);
  // A failed send leaves no record, not even for part of the batch.
  if (!r) return r;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  for (const auto& b : bufs) Note(sent_, b, ep.Dst(), now);
  return r;
}

// Returns a snapshot taken under the lock, because the receivers may still be appending.
std::vector<Seen> RecordingBind::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<Seen> RecordingBind::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

Result<std::unique_ptr<Testbed>> Testbed::Start(const Options& o) {
  using testing::Netns;
  // Each piece is stored in t as soon as it exists, so an early return destroys t and the
  // destructor cleans up whatever was built.
  std::unique_ptr<Testbed> t(new Testbed());
  auto nc = Netns::Create(testing::UniqueName("shc"));
  if (!nc) return Fail("client namespace", nc.error());
  t->nc_ = std::move(*nc);
  auto nm = Netns::Create(testing::UniqueName("shm"));
  if (!nm) return Fail("middle namespace", nm.error());
  t->nm_ = std::move(*nm);
  auto ns = Netns::Create(testing::UniqueName("shs"));
  if (!ns) return Fail("server namespace", ns.error());
  t->ns_ = std::move(*ns);
  // Kept by name because the relay address is added to this same interface below.
  std::string vm1 = testing::UniqueName("shv", 2);
  auto v1 = testing::Veth::Create(*t->nc_, testing::UniqueName("shv", 1), "10.81.1.1/24", *t->nm_, vm1, "10.81.1.2/24");
  if (!v1) return Fail("client veth", v1.error());
  t->v1_ = std::move(*v1);
  // Added before the shim starts, since a socket can't normally bind to an address its namespace
  // lacks.
  if (auto r = t->nm_->RunOk({"ip", "addr", "add", "10.81.1.3/24", "dev", vm1}); !r) return Fail("relay address", r.error());
  auto v2 = testing::Veth::Create(*t->nm_, testing::UniqueName("shv", 3), "10.81.2.1/24", *t->ns_,
                                  testing::UniqueName("shv", 4), "10.81.2.2/24");
  if (!v2) return Fail("server veth", v2.error());
  t->v2_ = std::move(*v2);

  // The file's appearance signals that the shim is ready, so a leftover from an earlier process
  // with the same pid has to go first.
  std::string stats = Cat("/tmp/velmo-shim-", static_cast<long>(::getpid()), ".stats");
  ::unlink(stats.c_str());
  std::vector<std::string> argv = {o.shim_bin, "--listen", kShimListen.ToString(), "--upstream", kServerUDP.ToString(),
                                   "--relay", kShimRelay.ToString(), "--stats", stats};
  // The caller's arguments come last and so override the ones above. They shouldn't replace
  // --stats, or the wait below looks for a file that nobody writes.
  argv.insert(argv.end(), o.shim_args.begin(), o.shim_args.end());
  auto shim = t->nm_->Start(argv);
  if (!shim) return Fail("shim", shim.error());
  t->shim_ = std::move(*shim);
  // Waits up to 500 * 10 ms = 5 s for the first stats file, which the shim writes after binding
  // its sockets.
  for (int i = 0; i < 500 && ::access(stats.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
  ::unlink(stats.c_str());
  // Catches a shim that exited early, for example over a bad flag in shim_args, and passes on its
  // output.
  if (!t->shim_->Running()) return Fail(Errc::IO, Cat("shim ended: ", t->shim_->Output()));

  wg::Key client_key = wg::GeneratePrivateKey(), server_key = wg::GeneratePrivateKey();
  auto format = antiloss::Format::From(o.obfuscation);
  if (!format) return Fail(format.error());

  // The server end.
  std::string tun_s = testing::UniqueName("sht", 2), tun_c = testing::UniqueName("sht", 1);
  // Carries failures out of the lambdas, separately from the result of Do. The client part below
  // reuses it, which works because a failure here returns first.
  Result<void> made = Ok();
  // A TUN interface belongs to the namespace of the thread that creates it, hence the work inside
  // Do.
  auto in_s = t->ns_->Do([&] {
    auto tun = wg::CreateTun(tun_s, 1420);
    if (!tun) {
      made = Fail("server tun", tun.error());
      return;
    }
    t->server_bind_ = std::make_shared<RecordingBind>(wg::NewLinuxBind(), kServerUDP.Port(), *format);
    auto w = transport::NewWireGuard(std::shared_ptr<wg::Tun>(std::move(*tun)), t->server_bind_,
                                     wg::KeyToBase64(server_key), Logger());
    if (!w) {
      made = Fail("server device", w.error());
      return;
    }
    t->server_ = std::move(*w);
  });
  if (!in_s) return Fail(in_s.error());
  if (!made) return Fail(made.error());
  if (auto r = t->ns_->RunOk({"ip", "addr", "add", "10.81.0.2/24", "dev", tun_s}); !r) return Fail(r.error());
  transport::Peer sp;
  sp.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(client_key));
  sp.Endpoint = AddrPort(IPAddr::V4(10, 81, 2, 1), 9);  // replaced by the client's first handshake
  sp.AllowedIPs = {Prefix(kClientTunnel, 32)};
  sp.Obfuscation = o.obfuscation;
  sp.Antiloss = o.server_copies;
  if (auto r = t->server_->SetPeer(sp); !r) return Fail("server peer", r.error());

  // The client end, behind the packet counter.
  auto in_c = t->nc_->Do([&] {
    auto tun = wg::CreateTun(tun_c, 1420);
    if (!tun) {
      made = Fail("client tun", tun.error());
      return;
    }
    // The counter wraps the tun and is handed to the device in its place, so the device's tunnel
    // traffic passes through it.
    t->counter_ = transport::NewCounter(std::shared_ptr<wg::Tun>(std::move(*tun)));
    t->client_bind_ = std::make_shared<RecordingBind>(wg::NewLinuxBind(), 0, *format);
    auto w = transport::NewWireGuard(t->counter_, t->client_bind_, wg::KeyToBase64(client_key), Logger());
    if (!w) {
      made = Fail("client device", w.error());
      return;
    }
    t->client_ = std::move(*w);
  });
  if (!in_c) return Fail(in_c.error());
  if (!made) return Fail(made.error());
  if (auto r = t->nc_->RunOk({"ip", "addr", "add", "10.81.0.1/24", "dev", tun_c}); !r) return Fail(r.error());
  transport::Peer cp;
  cp.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(server_key));
  // The client knows the shim as its server, which puts the shim on the path.
  cp.Endpoint = kShimListen;
  cp.AllowedIPs = {Prefix(kServerTunnel, 32)};
  cp.Obfuscation = o.obfuscation;
  cp.Antiloss = o.client_copies;
  if (auto r = t->client_->SetPeer(cp); !r) return Fail("client peer", r.error());

  // The program sockets come last because they bind to tunnel addresses, which exist only once
  // both tun interfaces have theirs.
  auto cfd = AppSocket(*t->nc_, kClientTunnel, kAppPort);
  if (!cfd) return Fail(cfd.error());
  // Stored at once, so the destructor closes it if the server's socket fails.
  t->client_fd_ = *cfd;
  auto sfd = AppSocket(*t->ns_, kServerTunnel, kAppPort);
  if (!sfd) return Fail(sfd.error());
  t->server_fd_ = *sfd;
  return t;
}

// Takes things down in reverse: devices before the shim, the shim before the links, and the links
// before their namespaces. The checks let it run on a partly built Testbed.
Testbed::~Testbed() {
  for (int fd : {client_fd_, server_fd_})
    if (fd >= 0) ::close(fd);
  if (client_) (void)client_->Close();
  if (server_) (void)server_->Close();
  shim_.reset();
  v2_.reset();
  v1_.reset();
  ns_.reset();
  nm_.reset();
  nc_.reset();
}

Result<void> Testbed::Handshake(Duration timeout) {
  std::atomic<bool> got{false};
  // Both this thread and the sending loop stop at a deadline, so the join returns even when
  // nothing arrives.
  std::thread rx([&] {
    std::vector<std::uint8_t> buf(4096);
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{server_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(server_fd_, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        got = true;
        return;
      }
    }
  });
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!got && std::chrono::steady_clock::now() < until) {
    // Repeated every 100 ms because the shim may drop any one attempt. The high tag keeps these
    // probes apart from the stream numbers, which count from 0.
    Pace(client_fd_, kServerTunnel, 1, 8, 0ms, 0xFFFF0000u);
    std::this_thread::sleep_for(100ms);
  }
  rx.join();
  // Drain what else arrived, so that streams start clean.
  std::this_thread::sleep_for(200ms);
  std::vector<std::uint8_t> buf(4096);
  // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop. Only the server's
  // socket needs this, as the probes go one way.
  while (::recv(server_fd_, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
  }
  if (!got) return Fail(Errc::Timeout, "no handshake through the shim");
  return Ok();
}

// Returns how many of the n datagrams arrived at least once: 1000 sent and 950 returned means 50
// were lost for good.
std::size_t Testbed::Stream(bool downstream, std::size_t n, std::size_t size, Duration interval) {
  int from = downstream ? server_fd_ : client_fd_, to = downstream ? client_fd_ : server_fd_;
  IPAddr dst = downstream ? kClientTunnel : kServerTunnel;
  std::atomic<bool> done{false};
  std::set<std::uint32_t> seen;
  std::thread rx([&] { seen = Collect(to, done, 1s); });
  Pace(from, dst, n, size, interval, 0);
  // Set after the last send; Collect then listens for one more second to catch delayed datagrams.
  // seen may be read only after the join.
  done = true;
  rx.join();
  return seen.size();
}

// Runs both directions at once. They use the same sequence numbers, so each receiver fills a set
// of its own.
std::pair<std::size_t, std::size_t> Testbed::Both(std::size_t n, std::size_t size, Duration interval) {
  std::atomic<bool> done{false};
  std::set<std::uint32_t> down, up;
  std::thread rx_down([&] { down = Collect(client_fd_, done, 1s); });
  std::thread rx_up([&] { up = Collect(server_fd_, done, 1s); });
  std::thread tx_up([&] { Pace(client_fd_, kServerTunnel, n, size, interval, 0); });
  Pace(server_fd_, kClientTunnel, n, size, interval, 0);
  // done ends both receivers, so it has to wait for both senders.
  tx_up.join();
  done = true;
  rx_down.join();
  rx_up.join();
  return {down.size(), up.size()};
}

// Sends 64-byte datagrams back to back and doesn't wait to see whether they arrive.
void Testbed::SendFromClient(IPAddr to, std::size_t n) { Pace(client_fd_, to, n, 64, 0ms, 0); }

Result<std::string> Testbed::StopShim() {
  if (!shim_) return Fail(Errc::Closed, "shim stopped");
  // SIGTERM makes the shim leave its loop and print its counters. If stopping fails, shim_ is kept
  // for the destructor.
  auto st = shim_->Stop(SIGTERM, 5s);
  if (!st) return Fail(st.error());
  // The output has to be read before reset destroys the process object. A second call then fails
  // with Closed.
  std::string out = shim_->Output();
  shim_.reset();
  return std::string(TrimSpace(out));
}

}  // namespace velmo::shimtest
