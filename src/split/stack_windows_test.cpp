// The Windows system stack on loopback, without an adapter: the test stands
// in for it. The packets the stack writes out are caught; a translated SYN
// is played to the listener by a socket bound to the pool pair it names
// (the pool lies in 127/8 here), so the accept, the splice and the dial out
// run as they do behind a real adapter.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "probe/conn_windows.h"
#include "split/stack.h"
#include "split/testpackets.h"

namespace velmo::split {
namespace {

using namespace std::chrono_literals;
using testpkt::V4;

const std::uint32_t kProg = V4(10, 7, 0, 2), kLoop = V4(127, 0, 0, 1);

sockaddr_in Addr(std::uint32_t a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(a);
  sa.sin_port = htons(port);
  return sa;
}

std::uint16_t PortOf(SOCKET s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

void Limits(SOCKET s) {
  DWORD ms = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

bool SendAll(SOCKET s, const char* p, std::size_t n) {
  while (n > 0) {
    int w = send(s, p, static_cast<int>(std::min<std::size_t>(n, 65536)), 0);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Whether a connection whose read has just returned n ended with a reset.
// Windows reports a reset to the read; wine at times hands it to the
// system's wait instead and gives the read an end of stream, and a wait
// then still reports the error. A clean end shows no error either way.
bool EndedByReset(SOCKET s, int n) {
  if (n < 0) return WSAGetLastError() == WSAECONNRESET;
  WSAPOLLFD fd{.fd = s, .events = POLLRDNORM, .revents = 0};
  return n == 0 && WSAPoll(&fd, 1, 0) == 1 && (fd.revents & POLLERR) != 0;
}

class WinStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(probe::StartWinsock());
    // A TCP server answering each connection with what it read, upper-cased,
    // and "bye" after the program's half-close.
    tcp_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Addr(kLoop, 0);
    ASSERT_EQ(bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(tcp_, 16), 0);
    tcp_port_ = PortOf(tcp_);
    servers_.emplace_back([this] {
      for (;;) {
        SOCKET c = accept(tcp_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        Limits(c);
        std::vector<char> buf(65536);
        int n;
        while ((n = recv(c, buf.data(), static_cast<int>(buf.size()), 0)) > 0) {
          for (int i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
          if (!SendAll(c, buf.data(), static_cast<std::size_t>(n))) break;
        }
        std::this_thread::sleep_for(200ms);  // what follows the half-close must still arrive
        SendAll(c, "bye", 3);
        closesocket(c);
      }
    });
    // A server that answers "hi" and closes at once, unread data and all.
    quick_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(bind(quick_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(quick_, 128), 0);
    quick_port_ = PortOf(quick_);
    servers_.emplace_back([this] {
      for (;;) {
        SOCKET c = accept(quick_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        send(c, "hi", 2, 0);
        closesocket(c);
      }
    });
    // A UDP server answering each datagram with it and "!".
    udp_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_EQ(bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    udp_port_ = PortOf(udp_);
    servers_.emplace_back([this] {
      std::vector<char> buf(65536);
      for (;;) {
        sockaddr_in from{};
        int len = sizeof from;
        int n = recvfrom(udp_, buf.data(), static_cast<int>(buf.size()) - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        buf[n] = '!';
        sendto(udp_, buf.data(), n + 1, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });

    // A server that reads until the program's half-close and then holds the
    // connection open without a word.
    hold_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(bind(hold_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(hold_, 16), 0);
    hold_port_ = PortOf(hold_);
    servers_.emplace_back([this] {
      for (;;) {
        SOCKET c = accept(hold_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        char buf[256];
        while (recv(c, buf, sizeof buf, 0) > 0) {
        }
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
    // A server that records how each connection ended ("reset", or "eof"
    // with the bytes read), and one that sends 100,000 bytes, waits for the
    // program's "go" and resets.
    ends_srv_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(bind(ends_srv_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(ends_srv_, 16), 0);
    ends_port_ = PortOf(ends_srv_);
    servers_.emplace_back([this] {
      for (;;) {
        SOCKET c = accept(ends_srv_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        {
          std::lock_guard lock(mu_);
          ++ends_accepted_;
        }
        Limits(c);
        std::vector<char> buf(65536);
        std::size_t total = 0;
        int n;
        while ((n = recv(c, buf.data(), static_cast<int>(buf.size()), 0)) > 0) total += static_cast<std::size_t>(n);
        std::string end = EndedByReset(c, n) ? "reset" : n == 0 ? Cat("eof ", total) : "error";
        closesocket(c);
        std::lock_guard lock(mu_);
        ends_.push_back(end);
      }
    });
    abort_srv_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(bind(abort_srv_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(abort_srv_, 16), 0);
    abort_port_ = PortOf(abort_srv_);
    servers_.emplace_back([this] {
      for (;;) {
        SOCKET c = accept(abort_srv_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        Limits(c);
        std::string block(100000, 'd');
        char go[2];
        if (SendAll(c, block.data(), block.size())) recv(c, go, sizeof go, 0);
        linger lg{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
        closesocket(c);
      }
    });
    Build(nullptr);
  }

  // The program's side of a new connection to port from the program's
  // sport: its SYN is injected and the socket connected from the pool pair
  // the translated SYN names. INVALID_SOCKET when that fails.
  SOCKET ProgramConnects(std::uint16_t sport, std::uint16_t port) {
    Inject(testpkt::TCP(kProg, sport, kLoop, port));
    auto syn = Await([](const IPHdr& h) { return h.proto == kTCP && h.syn; });
    if (!syn) return INVALID_SOCKET;
    IPHdr h;
    if (!ParseIPv4(*syn, h)) return INVALID_SOCKET;
    SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Limits(c);
    sockaddr_in from = Addr(h.src, h.sport), to = Addr(h.dst, h.dport);
    if (bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      closesocket(c);
      return INVALID_SOCKET;
    }
    return c;
  }

  // The stack's environment with dialer: what it writes toward the adapter
  // goes to out_.
  DirectEnv EnvWith(std::shared_ptr<Dialer> dialer) {
    return DirectEnv{.ctx = ctx_,
                     .mtu = 1420,
                     .dialer = std::move(dialer),
                     .out =
                         [this](std::span<const std::uint8_t> p) {
                           std::lock_guard lock(mu_);
                           out_.emplace_back(p.begin(), p.end());
                           cv_.notify_all();
                         },
                     .log = Logger(sink_, Level::Debug)};
  }

  // The stack under test, on the given clock (the system's when null).
  void Build(const Clock* clock) {
    if (stack_) stack_->Close();
    sys_ = NewSystem();
    sys_->Adapter(probe::InterfaceIndexOf(IPAddr::V4(kLoop)), IPAddr::V4(kLoop));
    DirectEnv env = EnvWith(sys_);
    auto d = SystemStack({.self = IPAddr::V4(kLoop),
                          .pool = Prefix(IPAddr::V4(127, 18, 0, 0), 16),
                          .dial_limit = 2s,
                          .route_pool = false,
                          .clock = clock})(env);
    ASSERT_TRUE(d) << d.error().Text();
    stack_ = std::move(*d);
  }

  void TearDown() override {
    if (stack_) stack_->Close();
    closesocket(tcp_);
    closesocket(quick_);
    closesocket(hold_);
    closesocket(udp_);
    closesocket(ends_srv_);
    closesocket(abort_srv_);
    for (auto& t : servers_) t.join();
    for (SOCKET c : held_) closesocket(c);
  }

  void Inject(std::vector<std::uint8_t> p) { stack_->Inject(p, false); }

  // The first packet written out that pred accepts, waited for up to 10 s.
  std::optional<std::vector<std::uint8_t>> Await(const std::function<bool(const IPHdr&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<std::vector<std::uint8_t>> got;
    cv_.wait_for(lock, 10s, [&] {
      for (auto it = out_.begin(); it != out_.end(); ++it) {
        IPHdr h;
        if (ParseIPv4(*it, h) && pred(h)) {
          got = std::move(*it);
          out_.erase(it);
          return true;
        }
      }
      return false;
    });
    return got;
  }

  int Logged(std::string_view what) {
    int n = 0;
    for (const auto& l : sink_->Lines()) n += l.find(what) != std::string::npos;
    return n;
  }

  ContextPtr ctx_ = Context::Background();
  std::shared_ptr<System> sys_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::unique_ptr<Direct> stack_;
  SOCKET tcp_ = INVALID_SOCKET, quick_ = INVALID_SOCKET, hold_ = INVALID_SOCKET, udp_ = INVALID_SOCKET;
  SOCKET ends_srv_ = INVALID_SOCKET, abort_srv_ = INVALID_SOCKET;
  std::uint16_t tcp_port_ = 0, quick_port_ = 0, hold_port_ = 0, udp_port_ = 0, ends_port_ = 0, abort_port_ = 0;
  std::vector<std::string> ends_;  // under mu_
  int ends_accepted_ = 0;          // under mu_: connections that server took
  std::vector<SOCKET> held_;  // under mu_
  std::vector<std::thread> servers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> out_;
};

// The program's SYN comes out translated toward the listener once the dial
// stands; the connection made from its pool pair is spliced to the server,
// a quarter megabyte each way and across the program's half-close.
TEST_F(WinStackTest, SplicesAcceptedConnectionsToTheirDials) {
  Inject(testpkt::TCP(kProg, 40000, kLoop, tcp_port_));
  auto syn = Await([](const IPHdr& h) { return h.proto == kTCP && h.syn; });
  ASSERT_TRUE(syn) << "the held SYN goes on";
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(*syn, h));
  EXPECT_TRUE(stack_->Claims(h.src));
  EXPECT_EQ(h.dst, kLoop);

  SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  Limits(c);
  sockaddr_in from = Addr(h.src, h.sport), to = Addr(h.dst, h.dport);
  ASSERT_EQ(bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << WSAGetLastError();
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << WSAGetLastError();
  std::string sent(1 << 18, 'a');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    SendAll(c, sent.data(), sent.size());
    shutdown(c, SD_SEND);
  });
  std::string got;
  std::vector<char> buf(65536);
  int n;
  while ((n = recv(c, buf.data(), static_cast<int>(buf.size()), 0)) > 0) got.append(buf.data(), static_cast<std::size_t>(n));
  writer.join();
  closesocket(c);
  std::string want = sent;
  for (char& ch : want) ch = static_cast<char>(ch - 'a' + 'A');
  ASSERT_EQ(got.size(), want.size() + 3);
  EXPECT_TRUE(got == want + "bye") << "the data differ";
}

// After the program's half-close, a server that stays silent has the
// connection ended once the remaining direction has idled for the limit.
TEST_F(WinStackTest, AfterAHalfCloseTheOtherDirectionEndsWhenIdle) {
  FakeClock clock;
  Build(&clock);
  Inject(testpkt::TCP(kProg, 40003, kLoop, hold_port_));
  auto syn = Await([](const IPHdr& h) { return h.proto == kTCP && h.syn; });
  ASSERT_TRUE(syn);
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(*syn, h));
  SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  Limits(c);
  sockaddr_in from = Addr(h.src, h.sport), to = Addr(h.dst, h.dport);
  ASSERT_EQ(bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(send(c, "x", 1, 0), 1);
  shutdown(c, SD_SEND);
  auto held = [&] {
    std::lock_guard lock(mu_);
    return !held_.empty();
  };
  for (int i = 0; i < 6000 && !held(); ++i) std::this_thread::sleep_for(10ms);  // up to a minute
  ASSERT_TRUE(held()) << "the half-close reached the server";
  clock.Advance(121s);
  char buf[16];
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 0) << "ended well before the program's own 10 s";
  closesocket(c);
}

// Many connections at once to a server that closes each at once: both
// sides of a splice often end in one round of the loop. Each program side
// sees its connection end.
TEST_F(WinStackTest, ManyShortConnectionsAtOnce) {
  constexpr int kConns = 64;
  for (int i = 0; i < kConns; ++i) Inject(testpkt::TCP(kProg, static_cast<std::uint16_t>(41000 + i), kLoop, quick_port_));
  std::vector<IPHdr> syns;
  for (int i = 0; i < kConns; ++i) {
    auto syn = Await([](const IPHdr& h) { return h.proto == kTCP && h.syn; });
    ASSERT_TRUE(syn) << i;
    IPHdr h;
    ASSERT_TRUE(ParseIPv4(*syn, h));
    syns.push_back(h);
  }
  std::atomic<int> ended{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = t; i < kConns; i += 8) {
        SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        Limits(c);
        sockaddr_in from = Addr(syns[i].src, syns[i].sport), to = Addr(syns[i].dst, syns[i].dport);
        if (bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && send(c, "x", 1, 0) == 1) {
          char buf[16];
          int n;
          while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
          }
          if (n == 0 || WSAGetLastError() == WSAECONNRESET) ++ended;
        }
        closesocket(c);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ended.load(), kConns);
}

// A refused dial answers the program with a reset and a debug line.
TEST_F(WinStackTest, ARefusedDialResetsTheProgram) {
  SOCKET t = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Addr(kLoop, 0);
  ASSERT_EQ(bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::uint16_t closed = PortOf(t);
  closesocket(t);
  Inject(testpkt::TCP(kProg, 40001, kLoop, closed));
  auto rst = Await([](const IPHdr& h) { return h.proto == kTCP && h.rst; });
  ASSERT_TRUE(rst);
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(*rst, h));
  EXPECT_EQ(h.src, kLoop);
  EXPECT_EQ(h.sport, closed);
  EXPECT_EQ(h.dst, kProg);
  EXPECT_EQ(h.dport, 40001);
  EXPECT_EQ(Logged("split: direct tcp"), 1);
}

// A datagram, whole or in fragments, reaches the server by the flow's relay
// and the answer comes back as a packet from the server to the program.
TEST_F(WinStackTest, RelaysUDPBothWays) {
  for (std::size_t size : {std::size_t{4}, std::size_t{3000}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> l4(8 + size, 'x');
    Put16(&l4[0], 5000);
    Put16(&l4[2], udp_port_);
    Put16(&l4[4], static_cast<std::uint16_t>(l4.size()));
    Put16(&l4[6], 0);
    if (size < 1400) {
      Inject(testpkt::IPv4(kUDP, kProg, kLoop, l4));
    } else {
      auto id = static_cast<std::uint16_t>(size);
      Inject(testpkt::IPv4(kUDP, kProg, kLoop, std::span(l4).subspan(0, 1480), {.id = id, .more = true}));
      Inject(testpkt::IPv4(kUDP, kProg, kLoop, std::span(l4).subspan(1480), {.id = id, .frag = 1480 / 8}));
    }
    auto answer = Await([](const IPHdr& h) { return h.proto == kUDP; });
    ASSERT_TRUE(answer);
    IPHdr h;
    ASSERT_TRUE(ParseIPv4(*answer, h));
    EXPECT_EQ(h.src, kLoop);
    EXPECT_EQ(h.sport, udp_port_);
    EXPECT_EQ(h.dst, kProg);
    EXPECT_EQ(h.dport, 5000);
    ASSERT_EQ(h.total, 20 + 8 + size + 1);
    EXPECT_EQ((*answer)[h.total - 1], '!');
    EXPECT_EQ((*answer)[h.total - 2], 'x');
  }
}

// A program's reset is passed on to the server as a reset; only a real end
// of the stream is passed on as an end.
TEST_F(WinStackTest, AResetFromTheProgramIsPassedOnAsAReset) {
  const std::string block(100000, 'u');
  SOCKET c = ProgramConnects(40010, ends_port_);
  ASSERT_NE(c, INVALID_SOCKET);
  ASSERT_TRUE(SendAll(c, block.data(), block.size()));
  linger lg{1, 0};
  setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  closesocket(c);  // an aborted upload
  c = ProgramConnects(40011, ends_port_);
  ASSERT_NE(c, INVALID_SOCKET);
  ASSERT_TRUE(SendAll(c, block.data(), block.size()));
  shutdown(c, SD_SEND);  // a complete one
  char buf[65536];
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 0);
  closesocket(c);
  auto ends = [&] {
    std::lock_guard lock(mu_);
    return ends_;
  };
  for (int i = 0; i < 3000 && ends().size() < 2; ++i) std::this_thread::sleep_for(10ms);  // up to 30 s
  EXPECT_EQ(ends(), (std::vector<std::string>{"reset", "eof 100000"}));
}

// A program that resets its connection before the listener has taken the
// kernel's side of it has the dialled connection reset at once: the wait
// for the accept never runs out here (the clock stands still), and the
// server is not told later that the connection ended cleanly.
TEST_F(WinStackTest, AProgramsResetBeforeTheAcceptResetsTheDialledConnection) {
  FakeClock clock;
  Build(&clock);
  Inject(testpkt::TCP(kProg, 40020, kLoop, ends_port_));
  ASSERT_TRUE(Await([](const IPHdr& h) { return h.proto == kTCP && h.syn; })) << "the dial stands";
  auto accepted = [&] {
    std::lock_guard lock(mu_);
    return ends_accepted_;
  };
  // The server holds its side before the reset comes: a reset that finds the
  // server's connection still unaccepted is told apart by the system (wine
  // at times reports it as a clean end), not by the stack.
  for (int i = 0; i < 3000 && accepted() == 0; ++i) std::this_thread::sleep_for(10ms);  // up to 30 s
  ASSERT_EQ(accepted(), 1);
  Inject(testpkt::TCP(kProg, 40020, kLoop, ends_port_, 0, {.tcp_flags = 0x04, .seq = 1}));
  auto ends = [&] {
    std::lock_guard lock(mu_);
    return ends_;
  };
  for (int i = 0; i < 3000 && ends().empty(); ++i) std::this_thread::sleep_for(10ms);  // up to 30 s
  EXPECT_EQ(ends(), std::vector<std::string>{"reset"});
}

// A server's reset reaches the program as a reset, not as the end of a
// complete download.
TEST_F(WinStackTest, AResetFromTheServerIsPassedOnAsAReset) {
  char buf[65536];
  SOCKET c = ProgramConnects(40012, abort_port_);
  ASSERT_NE(c, INVALID_SOCKET);
  std::size_t got = 0;
  for (int n; got < 100000 && (n = recv(c, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  ASSERT_EQ(got, 100000u);
  ASSERT_EQ(send(c, "go", 2, 0), 2);
  int n = recv(c, buf, sizeof buf, 0);
  EXPECT_TRUE(EndedByReset(c, n)) << "the end: " << n;
  closesocket(c);
}

// A relay whose socket cannot send any more is ended, and the datagram goes
// out on a relay dialled afresh.
TEST_F(WinStackTest, ARelayThatCannotSendIsDialledAgain) {
  // Every relay reaches the UDP server; the first one's socket is shut for
  // sending.
  class Broken final : public Dialer {
   public:
    explicit Broken(sockaddr_in to) : to_(to) {}
    Result<Socket> DialTCP(const Context&, const AddrPort&) override { return Fail(Errc::Unsupported, "no"); }
    Result<Socket> DialUDP(const Context&, const AddrPort&) override {
      SOCKET u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      u_long one = 1;
      if (u == INVALID_SOCKET || ioctlsocket(u, FIONBIO, &one) != 0 ||
          connect(u, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0)
        return Fail(Errc::Unavailable, "connect");
      if (dials++ == 0) shutdown(u, SD_SEND);
      return Socket(static_cast<std::intptr_t>(u));
    }
    Result<std::vector<std::uint8_t>> Echo(const Context&, const IPAddr&, std::uint8_t,
                                           std::span<const std::uint8_t>) override {
      return Fail(Errc::Unsupported, "no");
    }
    std::atomic<int> dials{0};

   private:
    sockaddr_in to_;
  };
  auto dialer = std::make_shared<Broken>(Addr(kLoop, udp_port_));
  stack_->Close();
  DirectEnv env = EnvWith(dialer);
  auto d = SystemStack({.self = IPAddr::V4(kLoop), .pool = Prefix(IPAddr::V4(127, 18, 0, 0), 16), .route_pool = false})(env);
  ASSERT_TRUE(d) << d.error().Text();
  stack_ = std::move(*d);
  Inject(testpkt::UDP(kProg, 5002, kLoop, udp_port_, 4));
  auto answer = Await([](const IPHdr& h) { return h.proto == kUDP; });
  ASSERT_TRUE(answer) << "the datagram was lost";
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(*answer, h));
  EXPECT_EQ(h.dst, kProg);
  EXPECT_EQ(h.dport, 5002);
  EXPECT_EQ(dialer->dials.load(), 2);
}

// Until the adapter has its address the listener cannot be bound, and a
// program's connection is refused at once rather than dialled toward a
// port nothing listens on.
TEST_F(WinStackTest, BeforeTheListenerStandsAConnectionIsRefused) {
  stack_->Close();
  DirectEnv env = EnvWith(sys_);
  auto d = SystemStack({.self = IPAddr::V4(192, 0, 2, 77),  // not this computer's
                        .pool = Prefix(IPAddr::V4(127, 18, 0, 0), 16),
                        .route_pool = false})(env);
  ASSERT_TRUE(d) << d.error().Text();
  stack_ = std::move(*d);
  Inject(testpkt::TCP(kProg, 40020, kLoop, tcp_port_));
  auto first = Await([](const IPHdr& h) { return h.proto == kTCP; });
  ASSERT_TRUE(first);
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(*first, h));
  EXPECT_TRUE(h.rst) << "a SYN went on toward no listener";
  EXPECT_EQ(h.src, kLoop);
  EXPECT_EQ(h.dport, 40020);
}

// After Close nothing more comes out.
TEST_F(WinStackTest, NothingComesOutAfterClose) {
  stack_->Close();
  auto p = testpkt::UDP(kProg, 5001, kLoop, udp_port_, 4);
  stack_->Inject(p, false);
  Inject(testpkt::TCP(kProg, 40002, kLoop, tcp_port_, 5, {.tcp_flags = 0x18}));
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(out_.empty());
}

}  // namespace
}  // namespace velmo::split
