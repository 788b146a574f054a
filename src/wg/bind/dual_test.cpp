#include "wg/bind/dual.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace velmo::wg {
namespace {

// Sockets of the tests' making: numbers, each IPv4 one bound to the next
// free port from 40000; IPv6 answers from a list of failures, in order.
struct FakeNet {
  std::vector<Errc> v6fails;  // the next IPv6 opens fail with these
  std::uint16_t next = 40000;
  int made = 0;
  std::set<int> open;
  std::vector<std::uint16_t> v6ports;

  Result<DualSockets<int>> Open(std::uint16_t port) {
    return OpenDualSockets<int>(
        port,
        [this](bool v6, std::uint16_t p) -> Result<int> {
          if (v6) {
            v6ports.push_back(p);
            if (!v6fails.empty()) {
              Errc c = v6fails.front();
              v6fails.erase(v6fails.begin());
              return Fail(c, "bind: port taken");
            }
          }
          int k = ++made;
          open.insert(k);
          ports[k] = v6 ? p : (p ? p : next++);
          return k;
        },
        [this](int k) { return ports.at(k); }, [this](int k) { open.erase(k); });
  }
  std::map<int, std::uint16_t> ports;
};

TEST(DualSockets, AnyPortStartsAgainUntilIPv6GetsTheSameOne) {
  FakeNet net;
  net.v6fails = {Errc::Exists, Errc::Exists};
  auto d = net.Open(0);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->port, 40002);
  ASSERT_TRUE(d->v6);
  EXPECT_EQ(net.ports.at(*d->v6), 40002);
  EXPECT_EQ(net.v6ports, (std::vector<std::uint16_t>{40000, 40001, 40002}));
  EXPECT_EQ(net.open, (std::set<int>{d->v4, *d->v6}));  // the IPv4 sockets of the tries are closed
}

TEST(DualSockets, OtherIPv6FailuresLeaveIPv4AloneAndTriesEnd) {
  // A host without IPv6.
  FakeNet none;
  none.v6fails = {Errc::Unsupported};
  auto d = none.Open(0);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(d->v6);
  EXPECT_EQ(d->port, 40000);

  // A port asked for is not changed: IPv4 alone when IPv6 has it.
  FakeNet fixed;
  fixed.v6fails = {Errc::Exists};
  auto f = fixed.Open(51820);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->port, 51820);
  EXPECT_FALSE(f->v6);

  // Ten ports taken for IPv6 in a row: the last failure.
  FakeNet taken;
  taken.v6fails = std::vector<Errc>(10, Errc::Exists);
  auto t = taken.Open(0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Code(), Errc::Exists);
  EXPECT_TRUE(taken.open.empty());
}

}  // namespace
}  // namespace velmo::wg
