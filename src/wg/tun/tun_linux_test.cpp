#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "testing/netns.h"
#include "testing/threads.h"
#include "wg/tun/tun.h"

namespace velmo::wg {
namespace {

#ifdef SYS_poll
constexpr long kPollNr = SYS_poll;
#else
constexpr long kPollNr = SYS_ppoll;
#endif

// Reads until a read fails (packets of the kernel's own may come first);
// that read's error.
Errc ReadUntilError(const std::function<Result<std::size_t>()>& read) {
  for (;;)
    if (auto r = read(); !r) return r.error().Code();
}

// An IPv4 UDP packet (UDP checksum left 0, which IPv4 allows).
std::vector<std::uint8_t> Udp4(const std::uint8_t src[4], const std::uint8_t dst[4], std::uint16_t sport,
                               std::uint16_t dport, std::string_view payload) {
  std::vector<std::uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  std::uint16_t ulen = static_cast<std::uint16_t>(8 + payload.size());
  p[24] = static_cast<std::uint8_t>(ulen >> 8);
  p[25] = static_cast<std::uint8_t>(ulen);
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

// A TUN device (MTU 1400) with the address given in a namespace of its
// own, and a UDP socket there on port 4000.
struct NsTun {
  std::unique_ptr<testing::Netns> ns;
  std::string name;
  std::unique_ptr<Tun> tun;
  int udp = -1;
};

void OpenNsTun(const std::string& addr, NsTun& t) {
  auto ns = testing::Netns::Create(testing::UniqueName("wtn"));
  ASSERT_TRUE(ns) << ns.error().Text();
  t.ns = std::move(*ns);
  t.name = testing::UniqueName("wtt");
  ASSERT_TRUE(t.ns->Do([&] {
    auto made = CreateTun(t.name, 1400);
    ASSERT_TRUE(made) << made.error().Text();
    t.tun = std::move(*made);
    ASSERT_TRUE(testing::RunOk({"ip", "addr", "add", addr, "dev", t.name}));
    t.udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4000);
    ASSERT_EQ(::bind(t.udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }));
  ASSERT_TRUE(t.tun);
}

TEST(LinuxTun, ReadsWritesReportsEventsAndWakesOnClose) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  NsTun t;
  ASSERT_NO_FATAL_FAILURE(OpenNsTun("10.202.0.1/24", t));
  auto& name = t.name;
  auto& tun = t.tun;
  int udp = t.udp;
  EXPECT_EQ(tun->Name().value_or(""), name);
  EXPECT_EQ(tun->MTU().value_or(0), 1400);

  std::mutex mu;
  std::vector<TunEvent> events;
  tun->Events([&](const TunEvent& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  });

  // Outbound: a datagram to an address behind the device comes out of Read.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.202.0.2", &to.sin_addr);
  ASSERT_EQ(::sendto(udp, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  std::vector<std::uint8_t> store(2000);
  std::vector<std::span<std::uint8_t>> bufs = {store};
  std::vector<std::size_t> sizes(1);
  const std::size_t off = 16;
  bool found = false;
  for (int i = 0; i < 20 && !found; ++i) {  // the kernel may send its own packets first
    auto n = tun->Read(Buffers(bufs), sizes, off);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_EQ(*n, 1u);
    const std::uint8_t* p = store.data() + off;
    found = sizes[0] == 32 && p[0] == 0x45 && p[9] == 17 && p[16] == 10 && p[19] == 2 &&
            std::memcmp(p + 28, "ping", 4) == 0;
  }
  EXPECT_TRUE(found);

  // Inbound: a packet written to the device reaches the local socket; an
  // invalid packet ahead of it does not stop it.
  const std::uint8_t src[4] = {10, 202, 0, 2}, dst[4] = {10, 202, 0, 1};
  auto pkt = Udp4(src, dst, 5000, 4000, "pong");
  std::vector<std::uint8_t> junk(off + 3, 0xff);
  std::vector<std::uint8_t> framed(off + pkt.size());
  std::copy(pkt.begin(), pkt.end(), framed.begin() + off);
  std::vector<std::span<std::uint8_t>> wb = {junk, framed};
  auto w = tun->Write(Buffers(wb), off);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, 2u);
  char got[16] = {};
  timeval tv{5, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(udp, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "pong");

  // A new MTU is reported.
  ASSERT_TRUE(t.ns->RunOk({"ip", "link", "set", name, "mtu", "1300"}));
  bool mtu_seen = false;
  for (int i = 0; i < 200 && !mtu_seen; ++i) {
    {
      std::lock_guard lk(mu);
      for (auto& e : events) mtu_seen = mtu_seen || (e.kind == TunEvent::MTUChanged && e.mtu == 1300);
    }
    if (!mtu_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(mtu_seen);
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, TunEvent::Up);  // the state at registration
  }

  // Close wakes a Read blocked in the kernel, and returns itself. The
  // kernel's own IPv6 packets would wake the read as well: they are stopped.
  ASSERT_TRUE(t.ns->RunOk({"sysctl", "-qw", "net.ipv6.conf." + name + ".disable_ipv6=1"}));
  Errc woke = Errc::IO;
  bool closed = false;
  EXPECT_EQ(testing::CloseWakesBlocked(
                {[&] { woke = ReadUntilError([&] { return tun->Read(Buffers(bufs), sizes, off); }); }},
                [&] { closed = tun->Close().has_value(); }, {SYS_readv, SYS_ppoll, kPollNr}, std::chrono::seconds(10)),
            "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(woke, Errc::Closed);
  auto after = tun->Read(Buffers(bufs), sizes, off);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Code(), Errc::Closed);
  EXPECT_TRUE(tun->Close());
  ::close(udp);
}

// A persistent device somebody else made outlives our use of it: Close
// still wakes a blocked Read, and leaves the device in place.
// A device is made, never joined: one of that name that exists (a
// persistent one, or a session's still going) is refused and left as it
// is; closing ours deletes only ours, and the name is free again after it.
TEST(LinuxTun, ADeviceOfThatNameIsNeverJoined) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  auto ns = testing::Netns::Create(testing::UniqueName("wtp"));
  ASSERT_TRUE(ns) << ns.error().Text();
  std::string kept = testing::UniqueName("wtp");
  std::string name = testing::UniqueName("wtq");
  ASSERT_TRUE((*ns)->RunOk({"ip", "tuntap", "add", "dev", kept, "mode", "tun", "vnet_hdr", "multi_queue"}));
  ASSERT_TRUE((*ns)->Do([&] {
    auto joined = CreateTun(kept, 1400);
    ASSERT_FALSE(joined) << "joined a persistent device";
    EXPECT_EQ(joined.error().Code(), Errc::Exists) << joined.error().Text();

    auto first = CreateTun(name, 1400);
    ASSERT_TRUE(first) << first.error().Text();
    auto second = CreateTun(name, 1400);
    ASSERT_FALSE(second) << "joined the first session's device";
    EXPECT_EQ(second.error().Code(), Errc::Exists);
    EXPECT_TRUE((*first)->Close());
    auto again = CreateTun(name, 1400);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE((*again)->Close());
  }));
  EXPECT_TRUE((*ns)->RunOk({"ip", "link", "show", "dev", kept})) << "the persistent device is gone";
}

// The device is asked for by its interface's index: renamed, it still
// answers with its own MTU and its new name, even with another interface
// under its old name; deleted, it answers that it is gone.
TEST(LinuxTun, ARenamedDeviceIsStillFoundAndADeletedOneIsNot) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  NsTun t;
  ASSERT_NO_FATAL_FAILURE(OpenNsTun("10.203.0.1/24", t));
  const std::string renamed = testing::UniqueName("wtr");
  ASSERT_TRUE(t.ns->RunOk({"ip", "link", "set", "dev", t.name, "down"}));
  ASSERT_TRUE(t.ns->RunOk({"ip", "link", "set", "dev", t.name, "name", renamed}));
  ASSERT_TRUE(t.ns->RunOk({"ip", "link", "set", "dev", renamed, "up"}));
  ASSERT_TRUE(t.ns->RunOk({"ip", "tuntap", "add", "dev", t.name, "mode", "tun"}));
  ASSERT_TRUE(t.ns->RunOk({"ip", "link", "set", "dev", t.name, "mtu", "1280"}));
  auto mtu = t.tun->MTU();
  ASSERT_TRUE(mtu) << mtu.error().Text();
  EXPECT_EQ(*mtu, 1400);
  EXPECT_EQ(t.tun->Name().value_or(""), renamed);

  ASSERT_TRUE(t.ns->RunOk({"ip", "link", "del", renamed}));
  auto gone = t.tun->MTU();
  EXPECT_FALSE(gone) << "MTU " << *gone << " of a deleted device";
  EXPECT_FALSE(t.tun->Name()) << "a name for a deleted device";
  EXPECT_TRUE(t.tun->Close());
  ::close(t.udp);
}

// The folded sum of a UDP packet's pseudo-header: what the kernel leaves in
// the checksum field when it leaves the checksum to the device.
std::uint16_t PseudoSum(const std::vector<std::uint8_t>& p) {
  std::uint32_t sum = 17 + (static_cast<std::uint32_t>(p.size()) - 20);
  for (int i = 12; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// A datagram the kernel sends out keeps its partial checksum through
// ReadPartial (and comes whole out of Read); a packet written back partial is
// taken as such, where the same bytes written whole are refused for their
// wrong checksum.
TEST(LinuxTun, HandsOverAndTakesBackPartialChecksums) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  NsTun t;
  ASSERT_NO_FATAL_FAILURE(OpenNsTun("10.203.0.1/24", t));
  auto& tun = t.tun;
  int udp = t.udp;
  auto* partial = dynamic_cast<PartialChecksums*>(tun.get());
  ASSERT_NE(partial, nullptr);
  timeval tv{2, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.203.0.2", &to.sin_addr);
  std::vector<std::uint8_t> store(2000);
  std::vector<std::span<std::uint8_t>> bufs = {store};
  std::vector<std::size_t> sizes(1);
  // The next datagram of ours out of the device (the kernel may send its own
  // packets first), read either way.
  auto next = [&](bool keep, bool& left) {
    EXPECT_EQ(::sendto(udp, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    for (int i = 0; i < 20; ++i) {
      bool flag = false;
      auto n = keep ? partial->ReadPartial(Buffers(bufs), sizes, std::span(&flag, 1), 0)
                    : tun->Read(Buffers(bufs), sizes, 0);
      EXPECT_TRUE(n);
      if (!n) break;
      std::vector<std::uint8_t> p(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(sizes[0]));
      if (p.size() == 32 && p[9] == 17 && std::memcmp(&p[28], "ping", 4) == 0) {
        left = flag;
        return p;
      }
    }
    return std::vector<std::uint8_t>{};
  };
  bool left = false;
  auto kept = next(true, left);
  ASSERT_EQ(kept.size(), 32u);
  EXPECT_TRUE(left);
  EXPECT_EQ(kept[26] << 8 | kept[27], PseudoSum(kept));
  auto whole = next(false, left);
  ASSERT_EQ(whole.size(), 32u);
  EXPECT_NE(whole[26] << 8 | whole[27], PseudoSum(whole));

  // Back toward our socket, the checksum field holding only the pseudo sum.
  const std::uint8_t src[4] = {10, 203, 0, 2}, dst[4] = {10, 203, 0, 1};
  auto pkt = Udp4(src, dst, 5000, 4000, "pong");
  pkt[26] = static_cast<std::uint8_t>(PseudoSum(pkt) >> 8);
  pkt[27] = static_cast<std::uint8_t>(PseudoSum(pkt));
  std::vector<std::span<std::uint8_t>> wb = {pkt};
  ASSERT_TRUE(tun->Write(Buffers(wb), 0));
  char got[16] = {};
  timeval brief{0, 200000};  // the kernel checks a written packet within the write
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  EXPECT_EQ(::recv(udp, got, sizeof got, 0), -1) << "written whole, the wrong checksum is refused";
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(partial->WritePartial(pkt));
  EXPECT_EQ(::recv(udp, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "pong");
  std::vector<std::uint8_t> icmp(28, 0);
  icmp[0] = 0x45;
  icmp[9] = 1;
  EXPECT_EQ(partial->WritePartial(icmp).error().Code(), Errc::Invalid);
  EXPECT_TRUE(tun->Close());
  ::close(udp);
}

// With its queues attached, the device hands each flow's packets to the
// queue that wrote the flow last: a datagram written through queue q gets
// its answer out of queue q. Close wakes a reader blocked on every queue.
TEST(LinuxTun, AnswersComeOutOfTheQueueThatWroteTheFlow) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  NsTun t;
  ASSERT_NO_FATAL_FAILURE(OpenNsTun("10.204.0.1/24", t));
  auto* queues = dynamic_cast<TunQueues*>(t.tun.get());
  ASSERT_NE(queues, nullptr);
  std::vector<std::uint8_t> store(2000);
  std::vector<std::span<std::uint8_t>> bufs = {store};
  std::vector<std::size_t> sizes(1);
  EXPECT_EQ(queues->ReadQueue(1, Buffers(bufs), sizes, {}, 0).error().Code(), Errc::Invalid) << "detached";
  auto n = queues->AttachQueues(2);
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(queues->AttachQueues(3).value_or(0), 2u);  // no more than the device has

  const std::uint8_t src[4] = {10, 204, 0, 2}, dst[4] = {10, 204, 0, 1};
  for (std::size_t q = 0; q < 2; ++q)
    for (std::uint16_t flow = 0; flow < 4; ++flow) {
      std::uint16_t sport = static_cast<std::uint16_t>(5000 + q * 100 + flow);
      auto pkt = Udp4(src, dst, sport, 4000, "hi");
      std::vector<std::span<std::uint8_t>> wb = {pkt};
      ASSERT_TRUE(queues->WriteQueue(q, Buffers(wb), 0));
      sockaddr_in from{};
      socklen_t len = sizeof from;
      char got[8];
      timeval tv{5, 0};
      ::setsockopt(t.udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ASSERT_EQ(::recvfrom(t.udp, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &len), 2);
      ASSERT_EQ(::sendto(t.udp, "ok", 2, 0, reinterpret_cast<sockaddr*>(&from), len), 2);
      // A queue that never gets the answer leaves the read blocked; the
      // close below ends it.
      auto read = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; ++i) {  // the kernel may send its own packets first
          auto r = queues->ReadQueue(q, Buffers(bufs), sizes, {}, 0);
          if (!r) return false;
          const std::uint8_t* p = store.data();
          if (sizes[0] == 30 && p[9] == 17 && (p[22] << 8 | p[23]) == sport && std::memcmp(p + 28, "ok", 2) == 0)
            return true;
        }
        return false;
      });
      if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        (void)t.tun->Close();
        read.wait();
        FAIL() << "the answer to a flow written through queue " << q << " did not come out of it";
      }
      EXPECT_TRUE(read.get()) << "queue " << q << ", flow " << flow;
    }

  std::vector<std::function<void()>> readers;
  std::vector<std::vector<std::uint8_t>> mem(2, std::vector<std::uint8_t>(2000));
  std::vector<std::vector<std::span<std::uint8_t>>> qb(2);
  std::vector<std::vector<std::size_t>> qs(2, std::vector<std::size_t>(1));
  std::vector<Errc> woke(2, Errc::IO);
  for (std::size_t q = 0; q < 2; ++q) {
    qb[q] = {mem[q]};
    readers.push_back([&, q] {
      woke[q] = ReadUntilError([&] { return queues->ReadQueue(q, Buffers(qb[q]), qs[q], {}, 0); });
    });
  }
  bool closed = false;
  EXPECT_EQ(testing::CloseWakesBlocked(readers, [&] { closed = t.tun->Close().has_value(); }, {SYS_readv, SYS_ppoll, kPollNr},
                                       std::chrono::seconds(10)),
            "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(woke, std::vector<Errc>(2, Errc::Closed));
  std::vector<std::span<std::uint8_t>> wb = {store};
  EXPECT_EQ(queues->WriteQueue(1, Buffers(wb), 0).error().Code(), Errc::Closed);
  ::close(t.udp);
}

TEST(LinuxTun, RejectsBadNameAndMTU) {
  EXPECT_EQ(CreateTun("", 1420).error().Code(), Errc::Invalid);
  EXPECT_EQ(CreateTun("a-name-far-too-long", 1420).error().Code(), Errc::Invalid);
  EXPECT_EQ(CreateTun("wtbad", 20).error().Code(), Errc::Invalid);
}

}  // namespace
}  // namespace velmo::wg
