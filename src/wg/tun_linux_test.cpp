/*
 * Runs the Linux TUN device against the real kernel inside a network namespace, and checks its
 * argument limits. A UDP socket shares the namespace with the device: what it sends must come out
 * of Read, and a packet built by Udp4 and passed to Write must reach it. The steps share one
 * device and depend on their order, with Close last because reads fail after it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "testing/netns.h"
#include "wg/tun.h"

namespace velmo::wg {
namespace {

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
  // The checksum bytes p[10] and p[11] must still be 0 while the header is summed. For the pong
  // packet below the words add up to 0x9ac8 with no carry to fold, and the complement 0x6537 is
  // stored as 0x65, 0x37.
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

TEST(LinuxTun, ReadsWritesReportsEventsAndWakesOnClose) {
  if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and ip";
  auto ns = testing::Netns::Create(testing::UniqueName("wtn"));
  ASSERT_TRUE(ns) << ns.error().Text();
  std::string name = testing::UniqueName("wtt");

  std::unique_ptr<Tun> tun;
  int udp = -1;
  // Sockets stay in the namespace they were created in, so the later steps can use them outside
  // Do. A failed ASSERT leaves only this lambda, hence the check of tun after it.
  ASSERT_TRUE((*ns)->Do([&] {
    auto t = CreateTun(name, 1400);
    ASSERT_TRUE(t) << t.error().Text();
    tun = std::move(*t);
    ASSERT_TRUE(testing::RunOk({"ip", "addr", "add", "10.202.0.1/24", "dev", name}));
    udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4000);
    ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }));
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->Name().value_or(""), name);
  EXPECT_EQ(tun->MTU().value_or(0), 1400);

  std::mutex mu;
  std::vector<TunEvent> events;
  // The receiver runs here at once for the initial state and later on the device's watch thread,
  // so events needs the mutex.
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
    // 32 bytes are 20 of IPv4 header, 8 of UDP header and 4 of payload; bytes 16 and 19 are the
    // first and last of the destination 10.202.0.2.
    found = sizes[0] == 32 && p[0] == 0x45 && p[9] == 17 && p[16] == 10 && p[19] == 2 &&
            std::memcmp(p + 28, "ping", 4) == 0;
  }
  EXPECT_TRUE(found);

  // Inbound: a packet written to the device reaches the local socket; an
  // invalid packet ahead of it does not stop it.
  const std::uint8_t src[4] = {10, 202, 0, 2}, dst[4] = {10, 202, 0, 1};
  auto pkt = Udp4(src, dst, 5000, 4000, "pong");
  // Three bytes follow the offset, with 15 where the IP version belongs. The kernel refuses them,
  // yet Write counts the buffer, so the result is 2.
  std::vector<std::uint8_t> junk(off + 3, 0xff);
  std::vector<std::uint8_t> framed(off);
  framed.insert(framed.end(), pkt.begin(), pkt.end());
  std::vector<std::span<std::uint8_t>> wb = {junk, framed};
  auto w = tun->Write(Buffers(wb), off);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(*w, 2u);
  char got[16] = {};
  // Makes a lost packet fail recv after 5 seconds instead of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::recv(udp, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "pong");

  // A new MTU is reported.
  ASSERT_TRUE((*ns)->RunOk({"ip", "link", "set", name, "mtu", "1300"}));
  bool mtu_seen = false;
  // Sleeps at most 200 times 10 ms, with the lock released so that the watch thread can add events
  // meanwhile.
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

  // Close wakes a blocked Read.
  auto blocked = std::async(std::launch::async, [&] { return tun->Read(Buffers(bufs), sizes, off); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(tun->Close());
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = blocked.get();
  // Either a packet raced in before the close or the read saw it.
  if (!r) {
    EXPECT_EQ(r.error().Code(), Errc::Closed);
  }
  auto after = tun->Read(Buffers(bufs), sizes, off);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Code(), Errc::Closed);
  EXPECT_TRUE(tun->Close());
  ::close(udp);
}

// Init checks its arguments before it opens anything, so this needs no root. The long name has 19
// characters where 15 fit, and 20 is below the smallest accepted MTU, 68.
TEST(LinuxTun, RejectsBadNameAndMTU) {
  EXPECT_EQ(CreateTun("", 1420).error().Code(), Errc::Invalid);
  EXPECT_EQ(CreateTun("a-name-far-too-long", 1420).error().Code(), Errc::Invalid);
  EXPECT_EQ(CreateTun("wtbad", 20).error().Code(), Errc::Invalid);
}

}  // namespace
}  // namespace velmo::wg
