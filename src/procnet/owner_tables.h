// Decoding the IPv4 socket tables with owning processes that the Windows
// adapter reads (the TCP and UDP "owner PID" tables of the IP Helper): a
// 32-bit row count, then fixed rows of 32-bit words in host order, with
// addresses and ports in network byte order in their words' first bytes.
// Free of system headers, so the decoders are tested on canned bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "procnet/procnet.h"

namespace velmo::procnet {

// TCP rows (state, local address and port, remote address and port, owner)
// without the listening sockets; none when the buffer is shorter than its
// row count says. Windows numbers TCP states as TCPState does.
std::optional<std::vector<TCPRow>> DecodeTCPOwnerTable(std::span<const std::uint8_t> buf);
// UDP rows (local address and port, owner); Remote stays unset.
std::optional<std::vector<UDPRow>> DecodeUDPOwnerTable(std::span<const std::uint8_t> buf);

}  // namespace velmo::procnet
