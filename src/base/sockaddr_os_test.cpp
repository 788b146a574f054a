#include "base/sockaddr_os.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(Sockaddr, AddressesGoToTheirFamilyAndBackUnchanged) {
  struct Case {
    const char* text;
    int family;
    SockLen len;
  };
  const Case cases[] = {
      {"192.0.2.7:53", AF_INET, sizeof(sockaddr_in)},
      {"0.0.0.0:0", AF_INET, sizeof(sockaddr_in)},
      {"[2001:db8::1]:51820", AF_INET6, sizeof(sockaddr_in6)},
      {"[::]:65535", AF_INET6, sizeof(sockaddr_in6)},
      // A mapped address stays IPv6: the callers unmap where they mean to.
      {"[::ffff:192.0.2.7]:443", AF_INET6, sizeof(sockaddr_in6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    AddrPort ap = AddrPort::Parse(c.text).value();
    sockaddr_storage ss;
    ss.ss_family = AF_UNSPEC;
    EXPECT_EQ(ToSockaddr(ap, ss), c.len);
    EXPECT_EQ(ss.ss_family, c.family);
    EXPECT_EQ(FromSockaddr(ss), ap);
  }
}

TEST(Sockaddr, PortIsInNetworkOrder) {
  sockaddr_storage ss;
  ToSockaddr(AddrPort(IPAddr::V4(10, 0, 0, 1), 0x1234), ss);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
}

TEST(Sockaddr, UnsetAddressIsTheIPv6AnyAndOtherFamiliesAreUnset) {
  sockaddr_storage ss;
  EXPECT_EQ(ToSockaddr(AddrPort(IPAddr(), 80), ss), static_cast<SockLen>(sizeof(sockaddr_in6)));
  EXPECT_EQ(FromSockaddr(ss), AddrPort::Parse("[::]:80").value());

  ss = {};
  ss.ss_family = AF_UNSPEC;
  EXPECT_FALSE(FromSockaddr(ss).IsValid());
}

}  // namespace
}  // namespace velmo
