// The least a userspace tunnel can do per packet, for the game benchmark's
// floor: a TUN device relayed to a UDP peer and back by two blocking threads,
// one read and one write per packet, no crypto, no batching.
//
// With --seal KEYFILE (a base64 key, as wg genkey prints it, the same at both
// ends) every packet is also sealed as the tunnel seals it (the transport
// header, padding to 16 bytes, ChaCha20-Poly1305 with the counter as nonce,
// the tunnel's own AEAD) and opened at the other end: the least a tunnel of
// this protocol can do, with nothing of sessions, peers or batching.
//
//   velmo-wg-bare-relay [--seal KEYFILE] IFNAME LISTEN-PORT PEER-IPV4 PEER-PORT
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/readfile.h"
#include "awg/obfuscation.h"
#include "base/strings.h"
#include "wg/crypto/crypto.h"
#include "wg/protocol/keys.h"
#include "wg/protocol/noise.h"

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

using velmo::awg::kTransportHeader;
using velmo::wg::kTagSize;

int main(int argc, char** argv) {
  std::optional<velmo::wg::Key> key;
  if (argc == 7 && std::string(argv[1]) == "--seal") {
    auto text = velmo::ReadRegularFile(argv[2], {.limit = 256});
    if (!text) {
      std::fprintf(stderr, "key: %s\n", text.error().Text().c_str());
      return 1;
    }
    auto k = velmo::wg::ParseKeyBase64(velmo::TrimSpace(*text));
    if (!k) {
      std::fprintf(stderr, "key: %s\n", k.error().Text().c_str());
      return 1;
    }
    key = *k;
    argv += 2;
    argc -= 2;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s [--seal KEYFILE] IFNAME LISTEN-PORT PEER-IPV4 PEER-PORT\n", argv[0]);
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
  if (!key) {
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
  std::thread out([&] {
    std::uint8_t b[kTransportHeader + 2048 + kTagSize] = {4};  // type 4, receiver 0
    std::uint8_t* body = b + kTransportHeader;
    std::uint64_t counter = 0;
    for (;;) {
      ssize_t n = ::read(tun, body, 2048);
      if (n <= 0) continue;
      std::size_t len = static_cast<std::size_t>(n), padded = (len + 15) & ~std::size_t{15};
      std::memset(body + len, 0, padded - len);
      std::memcpy(b + velmo::wg::msg::kDataCounter, &counter, sizeof counter);
      velmo::wg::AeadSeal(*key, counter++, std::span<const std::uint8_t>(body, padded), {}, body);
      ::sendto(udp, b, kTransportHeader + padded + kTagSize, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
  });
  std::uint8_t b[kTransportHeader + 2048 + kTagSize];
  std::uint8_t* body = b + kTransportHeader;
  for (;;) {
    ssize_t n = ::recv(udp, b, sizeof b, 0);
    if (n < static_cast<ssize_t>(kTransportHeader + kTagSize)) continue;
    std::uint64_t counter;
    std::memcpy(&counter, b + velmo::wg::msg::kDataCounter, sizeof counter);
    std::size_t len = static_cast<std::size_t>(n) - kTransportHeader;
    if (!velmo::wg::AeadOpen(*key, counter, std::span<const std::uint8_t>(body, len), {}, body)) continue;
    // The packet's own length, from its IP header (the rest is padding).
    std::size_t ip = (body[0] >> 4) == 6 ? 40u + (std::size_t{body[4]} << 8 | body[5])
                                         : (std::size_t{body[2]} << 8 | body[3]);
    [[maybe_unused]] ssize_t w = ::write(tun, body, std::min(ip, len - kTagSize));
  }
}
