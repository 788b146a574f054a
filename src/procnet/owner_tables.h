// Decoding the IPv4 socket tables with owning processes that the Windows
// adapter reads (the TCP and UDP "owner PID" tables of the IP Helper): a
// 32-bit row count, then fixed rows of 32-bit words in host order, with
// addresses and ports in network byte order in their words' first bytes.
// Free of system headers, so the decoders are tested on canned bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "procnet/procnet.h"

namespace velmo::procnet {

// Reads one table by calls of call(buffer, size), which answers the
// system's code (0 done, 122 the buffer is too small, with *size set to what
// the table needs) and may change *size. The buffer starts at 64 KiB and
// grows to the size asked for plus 16 KiB, so a table that grows meanwhile
// seldom needs a third call; at most 4 calls. The bytes read (the whole
// buffer: the table's row count tells how much of it holds rows); empty
// when a call fails or all 4 find the buffer too small.
std::vector<std::uint8_t> ReadOwnerTable(const std::function<std::uint32_t(void* buf, std::uint32_t* size)>& call);

// TCP rows (state, local address and port, remote address and port, owner)
// without the listening sockets, read up to the row count or the buffer's
// end, whichever comes first; none when the buffer holds no count. Windows
// numbers TCP states as TCPState does.
std::optional<std::vector<TCPRow>> DecodeTCPOwnerTable(std::span<const std::uint8_t> buf);
// UDP rows (local address and port, owner), read as the TCP rows are;
// Remote stays unset.
std::optional<std::vector<UDPRow>> DecodeUDPOwnerTable(std::span<const std::uint8_t> buf);

}  // namespace velmo::procnet
