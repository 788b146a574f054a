#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "apiclient/client.h"
#include "apiclient/transport.h"
#include "apiclient/dns.h"
#include "base/strings.h"
#include "fakeservice/fakeservice.h"
#include "testing/netns.h"

namespace velmo::apiclient {
namespace {

using namespace std::chrono_literals;

// A DNS server on 127.0.0.1 for A queries: it answers the names it knows,
// gives "no such name" for the others, or stays silent; it records the names
// asked.
class FakeDNS {
 public:
  enum class Mode { Answer, Silent };

  // Knows name with addrs (none: knows no name).
  // Listens on listen_addr:port (port 0: any).
  FakeDNS(const std::string& name, std::vector<std::string> addrs, Mode mode = Mode::Answer,
          const std::string& listen_addr = "127.0.0.1", std::uint16_t port = 0)
      : mode_(mode) {
    if (!addrs.empty()) names_[name] = std::move(addrs);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, listen_addr.c_str(), &sin.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    loop_ = std::thread([this] { Run(); });
  }
  ~FakeDNS() {
    stop_ = true;
    loop_.join();
    ::close(fd_);
  }
  AddrPort Addr() const { return AddrPort(IPAddr::V4(127, 0, 0, 1), port_); }
  std::uint16_t Port() const { return port_; }
  std::vector<std::string> Asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      // The question: labels from byte 12 to the zero length, then type and class.
      std::string name;
      std::size_t i = 12;
      while (i < static_cast<std::size_t>(n) && buf[i] != 0) {
        std::size_t len = static_cast<unsigned char>(buf[i]);
        if (!name.empty()) name += '.';
        name.append(buf + i + 1, len);
        i += len + 1;
      }
      std::size_t qend = i + 5;
      {
        std::lock_guard lk(mu_);
        asked_.push_back(name);
      }
      if (mode_ == Mode::Silent) continue;
      auto it = names_.find(name);
      std::string out(buf, qend);
      out[2] = static_cast<char>(0x81);                        // an answer, recursion desired
      out[3] = static_cast<char>(it == names_.end() ? 0x83 : 0x80);  // recursion available; no such name
      std::size_t count = it == names_.end() ? 0 : it->second.size();
      out[6] = 0;
      out[7] = static_cast<char>(count);
      for (std::size_t k = 0; k < count; ++k) {
        in_addr a{};
        ::inet_pton(AF_INET, it->second[k].c_str(), &a);
        const char rr[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        out.append(rr, sizeof rr);
        out.append(reinterpret_cast<const char*>(&a), 4);
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::map<std::string, std::vector<std::string>> names_;
  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

TEST(DNS, LookupA) {
  FakeDNS dns("api.example.test", {"192.0.2.7", "192.0.2.8"});
  auto ctx = Context::Background();
  auto got = LookupA(*ctx, dns.Addr(), "api.example.test.", 2s);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ToString(), "192.0.2.7");
  EXPECT_EQ((*got)[1].ToString(), "192.0.2.8");

  auto none = LookupA(*ctx, dns.Addr(), "other.example.test", 2s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), Errc::NotFound);

  FakeDNS silent("", {}, FakeDNS::Mode::Silent);
  auto t0 = std::chrono::steady_clock::now();
  auto late = LookupA(*ctx, silent.Addr(), "api.example.test", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Code(), Errc::Timeout);
}

TEST(DNS, MalformedReplies) {
  auto q = BuildQueryA(0x1234, "a.b");
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01"
                            "a\x01"
                            "b\x00\x00\x01\x00\x01",
                            21));
  EXPECT_FALSE(BuildQueryA(1, "a..b"));
  EXPECT_FALSE(BuildQueryA(1, std::string(64, 'x') + ".test"));

  std::string answer = std::string("\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 12) + q->substr(12) +
                       std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x0a\x00\x00\x01", 16);
  auto ok = ParseReplyA(answer, 0x1234);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)[0].ToString(), "10.0.0.1");

  struct Case {
    const char* name;
    std::string reply;
    std::uint16_t id;
  } cases[] = {
      {"short header", answer.substr(0, 11), 0x1234},
      {"another id", answer, 0x4321},
      {"a query, not an answer", *q, 0x1234},
      {"cut address", answer.substr(0, answer.size() - 1), 0x1234},
      {"cut name", answer.substr(0, 15), 0x1234},
  };
  for (const auto& c : cases) {
    auto r = ParseReplyA(c.reply, c.id);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code(), Errc::Protocol) << c.name;
  }
}

// In a namespace of its own the system's resolver reaches no server, so the
// service's name cannot be resolved and nothing leaves the namespace.
TEST(DNS, FallbackResolvesTheServiceName) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = testing::Netns::Create(testing::UniqueName("apic"));
  ASSERT_TRUE(ns) << ns.error().Text();
  auto done = (*ns)->Do([] {
    auto svc = fakeservice::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Text();
    (*svc)->Script("GET", "/v1/edges", fakeservice::Answer{.body = R"([{"id":"ams"}])"});
    const std::string host = "api.velmo.test";
    const std::string base = Cat("http://", host, ":", (*svc)->Port());

    // The first resolver's address refuses connections: the second one's
    // address is tried next.
    {
      FakeDNS first(host, {"127.0.0.2"});
      FakeDNS second(host, {"127.0.0.1"});
      Client c(base, "", ClientOptions{.fallback_dns = {first.Addr(), second.Addr()}});
      auto r = c.Edges(*Context::Background());
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].ID, "ams");
      EXPECT_EQ(first.Asked(), std::vector<std::string>{host});
      EXPECT_EQ(second.Asked(), std::vector<std::string>{host});
      EXPECT_EQ((*svc)->Requests().size(), 1u);
    }
    // A resolver that does not know the name, then a silent one: the
    // original resolution failure comes back.
    {
      FakeDNS unknown("", {});
      FakeDNS silent("", {}, FakeDNS::Mode::Silent);
      Client c(base, "", ClientOptions{.fallback_dns = {unknown.Addr(), silent.Addr()}});
      auto r = c.Edges(*Context::Background());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code(), Errc::Unavailable);
      EXPECT_NE(r.error().Text().find("lookup api.velmo.test"), std::string::npos) << r.error().Text();
      EXPECT_EQ(unknown.Asked().size(), 1u);
      EXPECT_GE(silent.Asked().size(), 1u);
    }
  });
  ASSERT_TRUE(done) << done.error().Text();
}

// Addresses whose connections time out: the fallback moves on past them as
// past a refused connection, and when no resolver's addresses connect, the
// system's resolution failure is the answer.
TEST(DNS, FallbackMovesOnAfterAConnectTimeOut) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto ns = testing::Netns::Create(testing::UniqueName("apit"));
  ASSERT_TRUE(ns) << ns.error().Text();
  auto far = testing::Netns::Create(testing::UniqueName("apiu"));
  ASSERT_TRUE(far) << far.error().Text();
  // 10.9.0.2 and .3 lie behind a link whose far end takes nothing: their
  // frames go to a hardware address that no one has, so a connection never
  // completes and never fails.
  const std::string link = testing::UniqueName("apt");
  auto veth = testing::Veth::Create(**ns, link, "10.9.0.1/24", **far, testing::UniqueName("apu"), "");
  ASSERT_TRUE(veth) << veth.error().Text();
  for (const char* a : {"10.9.0.2", "10.9.0.3"}) {
    auto neigh = (*ns)->RunOk({"ip", "neigh", "replace", a, "lladdr", "02:00:5e:00:00:09", "dev", link, "nud", "permanent"});
    ASSERT_TRUE(neigh) << neigh.error().Text();
  }
  auto done = (*ns)->Do([] {
    auto svc = fakeservice::FakeService::Start();
    ASSERT_TRUE(svc) << svc.error().Text();
    (*svc)->Script("GET", "/v1/edges", fakeservice::Answer{.body = R"([{"id":"ams"}])"});
    const std::string host = "api.velmo.test";
    const std::string base = Cat("http://", host, ":", (*svc)->Port());
    auto client = [&](const FakeDNS& first, const FakeDNS& second) {
      TransportOptions o{.fallback_dns = {first.Addr(), second.Addr()}, .connect_timeout = 500ms};
      return Client(base, "", ClientOptions{.http = NewTransport(o), .fallback_dns = {}});
    };
    {
      FakeDNS first(host, {"10.9.0.2"});
      FakeDNS second(host, {"127.0.0.1"});
      auto r = client(first, second).Edges(*Context::Background());
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(second.Asked(), std::vector<std::string>{host});
    }
    {
      FakeDNS first(host, {"10.9.0.2"});
      FakeDNS second(host, {"10.9.0.3"});
      auto r = client(first, second).Edges(*Context::Background());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code(), Errc::Unavailable) << r.error().Text();
      EXPECT_NE(r.error().Text().find("lookup api.velmo.test"), std::string::npos) << r.error().Text();
      EXPECT_EQ(second.Asked(), std::vector<std::string>{host});
    }
    EXPECT_EQ((*svc)->Requests().size(), 1u);
  });
  ASSERT_TRUE(done) << done.error().Text();
}

// The name servers the system's resolver asks ("127.0.0.1" when none is set).
std::vector<std::string> SystemNameservers() {
  std::ifstream f("/etc/resolv.conf");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    auto words = Fields(line);
    if (words.size() >= 2 && words[0] == "nameserver") out.emplace_back(words[1]);
  }
  if (out.empty()) out.emplace_back("127.0.0.1");
  return out;
}

// A system resolver that never answers holds neither a cancelled request nor
// one past its caller's deadline.
TEST(DNS, HangingSystemResolverDoesNotHoldTheCaller) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip netns";
  auto servers = SystemNameservers();
  for (const auto& s : servers)
    if (!IPAddr::Parse(s) || !IPAddr::Parse(s)->Is4()) GTEST_SKIP() << "name server " << s << " is not IPv4";
  auto ns = testing::Netns::Create(testing::UniqueName("apih"));
  ASSERT_TRUE(ns) << ns.error().Text();
  // The system's name servers become silent listeners inside the namespace.
  for (const auto& s : servers) {
    if (IPAddr::Parse(s)->IsLoopback()) continue;
    auto added = (*ns)->RunOk({"ip", "addr", "add", s + "/32", "dev", "lo"});
    ASSERT_TRUE(added) << added.error().Text();
  }
  auto done = (*ns)->Do([&] {
    std::vector<std::unique_ptr<FakeDNS>> silent;
    for (const auto& s : servers) silent.push_back(std::make_unique<FakeDNS>("", std::vector<std::string>{}, FakeDNS::Mode::Silent, s, 53));
    Client c("http://api.velmo.test:8080", "", ClientOptions{.fallback_dns = {}});
    {
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      std::thread stopper([cancel = cancel] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
      auto t0 = std::chrono::steady_clock::now();
      auto r = c.Edges(*ctx);
      auto took = std::chrono::steady_clock::now() - t0;
      stopper.join();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code(), Errc::Cancelled) << r.error().Text();
      EXPECT_LT(took, 1500ms);
    }
    {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
      auto t0 = std::chrono::steady_clock::now();
      auto r = c.Edges(*ctx);
      auto took = std::chrono::steady_clock::now() - t0;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Code(), Errc::Timeout) << r.error().Text();
      EXPECT_LT(took, 2500ms);
    }
    EXPECT_FALSE(silent[0]->Asked().empty());
  });
  ASSERT_TRUE(done) << done.error().Text();
}

TEST(DNS, NoFallbackAfterARefusedConnection) {
  FakeDNS dns("localhost", {"127.0.0.1"});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);  // nothing listens on the port now

  Client c(Cat("http://localhost:", ntohs(sin.sin_port)), "", ClientOptions{.fallback_dns = {dns.Addr()}});
  auto r = c.Edges(*Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Unavailable);
  EXPECT_TRUE(dns.Asked().empty());
}

}  // namespace
}  // namespace velmo::apiclient
