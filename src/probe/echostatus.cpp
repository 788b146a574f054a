#include "probe/echostatus.h"

#include <cstring>

#include "probe/icmp.h"

namespace velmo::probe {

namespace {

struct TypeCode {
  std::uint32_t status;
  std::uint8_t type, code;
};

// IP_STATUS values of the answers that stand for an ICMP error.
constexpr TypeCode kV4[] = {
    {11002, 3, 0},   // network unreachable
    {11003, 3, 1},   // host unreachable
    {11004, 3, 2},   // protocol unreachable
    {11005, 3, 3},   // port unreachable
    {11009, 3, 4},   // fragmentation needed
    {11013, 11, 0},  // TTL expired in transit
    {11014, 11, 1},  // reassembly time exceeded
    {11015, 12, 0},  // parameter problem
    {11016, 4, 0},   // source quench
};
constexpr TypeCode kV6[] = {
    {11002, 1, 0},  // no route
    {11003, 1, 3},  // address unreachable
    {11004, 1, 1},  // administratively prohibited
    {11005, 1, 4},  // port unreachable
    {11009, 2, 0},  // packet too big
    {11013, 3, 0},  // hop limit exceeded
    {11014, 3, 1},  // reassembly time exceeded
    {11015, 4, 0},  // parameter problem
};

}  // namespace

std::optional<EchoRequestParts> SplitEchoRequest(bool v6, std::span<const std::uint8_t> msg) {
  if (msg.size() < kICMPHeader) return std::nullopt;
  if (msg[0] != (v6 ? kICMPv6EchoRequest : kICMPv4Echo) || msg[1] != 0) return std::nullopt;
  EchoRequestParts p;
  p.id = static_cast<std::uint16_t>(msg[4] << 8 | msg[5]);
  p.seq = static_cast<std::uint16_t>(msg[6] << 8 | msg[7]);
  p.payload = msg.subspan(kICMPHeader);
  return p;
}

std::vector<std::uint8_t> MessageOfEchoStatus(bool v6, std::uint32_t status, std::uint16_t id, std::uint16_t seq,
                                              std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> m;
  if (status == kEchoSuccess) {
    m.assign(kICMPHeader + data.size(), 0);
    m[0] = v6 ? kICMPv6EchoReply : kICMPv4EchoReply;
    m[4] = static_cast<std::uint8_t>(id >> 8);
    m[5] = static_cast<std::uint8_t>(id);
    m[6] = static_cast<std::uint8_t>(seq >> 8);
    m[7] = static_cast<std::uint8_t>(seq);
    if (!data.empty()) std::memcpy(m.data() + kICMPHeader, data.data(), data.size());
  } else {
    for (const TypeCode& t : v6 ? std::span<const TypeCode>(kV6) : std::span<const TypeCode>(kV4))
      if (t.status == status) m = {t.type, t.code, 0, 0, 0, 0, 0, 0};
    if (m.empty()) return m;
  }
  if (!v6) {
    std::uint16_t sum = InternetChecksum(m);
    m[2] = static_cast<std::uint8_t>(sum >> 8);
    m[3] = static_cast<std::uint8_t>(sum);
  }
  return m;
}

}  // namespace velmo::probe
