/*
 * Opens a packet socket inside a test namespace and collects the TOS bytes of the UDP packets it
 * sees. The socket stays in the namespace where it was made, so Drain can read it from the
 * caller's thread.
 */
#include "testing/capture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace velmo::testing {

Result<UDPCapture> UDPCapture::Open(const Netns& ns, const std::string& ifname) {
  int fd = -1, err = 0;
  auto done = ns.Do([&] {
    // SOCK_DGRAM strips the link header, so a received packet starts at its IP header.
    fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd < 0) {
      // errno belongs to the thread Do runs this on, so it is carried out in err.
      err = errno;
      return;
    }
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  });
  if (!done) return Fail(done.error());
  if (fd < 0) return Fail(Errc::IO, Cat("capture on ", ifname, ": ", std::strerror(err)));
  // This timeout makes recv return -1 after 200 ms of quiet, which ends Drain's loop.
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return UDPCapture(fd);
}

UDPCapture::~UDPCapture() {
  if (fd_ >= 0) ::close(fd_);
}

void UDPCapture::Drain(std::map<std::uint16_t, std::vector<int>>& tosByPort) {
  unsigned char pkt[2048];
  ssize_t n;
  while ((n = ::recv(fd_, pkt, sizeof pkt, 0)) >= 20) {
    const std::size_t ihl = (pkt[0] & 0x0f) * 4u;
    if (pkt[9] != IPPROTO_UDP || static_cast<std::size_t>(n) < ihl + 8) continue;
    const std::uint16_t src = static_cast<std::uint16_t>(pkt[ihl] << 8 | pkt[ihl + 1]);
    tosByPort[src].push_back(pkt[1]);
  }
}

}  // namespace velmo::testing
