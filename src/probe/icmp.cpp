#include "probe/icmp.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "probe/errors.h"

namespace velmo::probe {

std::size_t ClampICMPPayload(std::size_t n) { return std::clamp(n, kMinICMPPayload, kMaxICMPPayload); }

std::string ICMPTypeName(bool v6, std::uint8_t type) {
  const char* name = nullptr;
  if (!v6) {
    switch (type) {
      case 0: name = "echo reply"; break;
      case 3: name = "destination unreachable"; break;
      case 4: name = "source quench"; break;
      case 5: name = "redirect"; break;
      case 6: name = "alternate host address"; break;
      case 8: name = "echo"; break;
      case 9: name = "router advertisement"; break;
      case 10: name = "router selection"; break;
      case 11: name = "time exceeded"; break;
      case 12: name = "parameter problem"; break;
      case 13: name = "timestamp"; break;
      case 14: name = "timestamp reply"; break;
      case 15: name = "information request"; break;
      case 16: name = "information reply"; break;
      case 17: name = "address mask request"; break;
      case 18: name = "address mask reply"; break;
      case 30: name = "traceroute"; break;
      case 40: name = "photuris"; break;
      case 42: name = "extended echo request"; break;
      case 43: name = "extended echo reply"; break;
    }
  } else {
    switch (type) {
      case 1: name = "destination unreachable"; break;
      case 2: name = "packet too big"; break;
      case 3: name = "time exceeded"; break;
      case 4: name = "parameter problem"; break;
      case 128: name = "echo request"; break;
      case 129: name = "echo reply"; break;
      case 130: name = "multicast listener query"; break;
      case 131: name = "multicast listener report"; break;
      case 132: name = "multicast listener done"; break;
      case 133: name = "router solicitation"; break;
      case 134: name = "router advertisement"; break;
      case 135: name = "neighbor solicitation"; break;
      case 136: name = "neighbor advertisement"; break;
      case 137: name = "redirect message"; break;
      case 138: name = "router renumbering"; break;
      case 139: name = "icmp node information query"; break;
      case 140: name = "icmp node information response"; break;
      case 141: name = "inverse neighbor discovery solicitation"; break;
      case 142: name = "inverse neighbor discovery advertisement"; break;
      case 143: name = "version 2 multicast listener report"; break;
      case 160: name = "extended echo request"; break;
      case 161: name = "extended echo reply"; break;
    }
  }
  return name ? std::string(name) : Cat(static_cast<unsigned>(type));
}

std::uint16_t InternetChecksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  std::uint64_t sum = initial;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> BuildEchoRequest(bool v6, std::uint64_t seq, std::uint64_t session, std::size_t payload_size) {
  std::vector<std::uint8_t> m(kICMPHeader + ClampICMPPayload(payload_size), 0);
  m[0] = v6 ? kICMPv6EchoRequest : kICMPv4Echo;
  PutU16(&m[4], static_cast<std::uint16_t>(session));
  PutU16(&m[6], static_cast<std::uint16_t>(seq));
  std::uint8_t* p = m.data() + kICMPHeader;
  std::memcpy(p, kMagic, 4);
  PutU64(p + 4, session);
  PutU64(p + 12, seq);
  if (!v6) PutU16(&m[2], InternetChecksum(m));
  return m;
}

Result<Reply> ParseEchoReply(bool v6, std::span<const std::uint8_t> msg) {
  if (msg.size() < kICMPHeader) return Fail(Refuse(Refusal::TooShort));
  std::uint8_t type = msg[0], code = msg[1];
  if (type != (v6 ? kICMPv6EchoReply : kICMPv4EchoReply))
    return Fail(Refuse(Refusal::UnexpectedType, Cat("icmp ", ICMPTypeName(v6, type), " code ", static_cast<unsigned>(code))));
  auto payload = msg.subspan(kICMPHeader);
  if (payload.size() < kMinICMPPayload || std::memcmp(payload.data(), kMagic, 4) != 0) return Fail(Refuse(Refusal::BadMagic));
  Reply r;
  r.Session = GetU64(payload.data() + 4);
  r.Seq = GetU64(payload.data() + 12);
  return r;
}

}  // namespace velmo::probe
