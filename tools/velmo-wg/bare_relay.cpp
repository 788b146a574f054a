// The least a userspace tunnel can do per packet, for the game benchmark's
// floor: a TUN device relayed to a UDP peer and back by two blocking threads,
// one read and one write per packet, no crypto, no batching.
//
//   velmo-wg-bare-relay IFNAME LISTEN-PORT PEER-IPV4 PEER-PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int OpenTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq r{};
  r.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &r) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s IFNAME LISTEN-PORT PEER-IPV4 PEER-PORT\n", argv[0]);
    return 2;
  }
  int tun = OpenTun(argv[1]);
  if (tun < 0) {
    std::perror("tun");
    return 1;
  }
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[4])));
  if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::inet_pton(AF_INET, argv[3], &peer.sin_addr) != 1) {
    std::perror("udp");
    return 1;
  }
  std::thread out([&] {
    char b[2048];
    for (;;) {
      ssize_t n = ::read(tun, b, sizeof b);
      if (n > 0) ::sendto(udp, b, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
  });
  char b[2048];
  for (;;) {
    ssize_t n = ::recv(udp, b, sizeof b, 0);
    if (n > 0) [[maybe_unused]] ssize_t w = ::write(tun, b, static_cast<std::size_t>(n));
  }
}
