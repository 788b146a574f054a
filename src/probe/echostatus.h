// What the system's echo call (one request, one answer) means as an ICMP
// message: the probers read ICMP messages, so an answer is turned back into
// the message the network sent, an echo reply or an error of the type and
// code the call's status stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmo::probe {

// The parts of an echo request the system's call takes.
struct EchoRequestParts {
  std::uint16_t id = 0;
  std::uint16_t seq = 0;
  std::span<const std::uint8_t> payload;
};

// An ICMP echo request of the family (v6: ICMPv6); nullopt for anything else.
std::optional<EchoRequestParts> SplitEchoRequest(bool v6, std::span<const std::uint8_t> msg);

// Answer statuses, numbered as Windows' IP_STATUS.
inline constexpr std::uint32_t kEchoSuccess = 0;
inline constexpr std::uint32_t kEchoTimedOut = 11010;

// The ICMP message for an answer of this status: for success an echo reply
// with the request's id and sequence number carrying data; for an error its
// 8-byte ICMP header (type and code of the status). Empty for a time-out and
// for statuses that stand for no message from the network.
std::vector<std::uint8_t> MessageOfEchoStatus(bool v6, std::uint32_t status, std::uint16_t id, std::uint16_t seq,
                                              std::span<const std::uint8_t> data);

}  // namespace velmo::probe
