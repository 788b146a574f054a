// Decoding what the Linux adapter reads: sock_diag dump messages, the link
// text of a descriptor in /proc/PID/fd, /proc/PID/stat and the link text of
// /proc/PID/exe. Byte-level and free of system headers, so the decoders are
// tested on canned input.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "procnet/procnet.h"

namespace velmo::procnet {

// One socket of a sock_diag dump. An IPv6 socket's addresses stay IPv6
// (IPv4-mapped addresses are kept mapped); v6only tells whether an IPv6
// socket refuses IPv4.
struct DiagRow {
  std::uint8_t family = 0;  // 2 IPv4, 10 IPv6
  std::uint8_t state = 0;   // the kernel's TCP state number
  AddrPort local, remote;
  std::uint32_t inode = 0;  // 0 for sockets without a descriptor (time-wait)
  bool v6only = false;
};

enum class DumpStep { More, Done, Failed };

// Decodes one buffer of netlink messages from a dump (host byte order
// headers, as the kernel writes them) and appends its sockets to rows. Done
// at the dump's end message, Failed at an error message or a malformed
// message, More when the dump goes on in a later buffer.
DumpStep DecodeDiag(std::span<const std::uint8_t> buf, std::vector<DiagRow>& rows);

// The program's number for the kernel's TCP state (see TCPState).
std::uint32_t StateOf(std::uint8_t kernel_state);

// The inode of a descriptor link "socket:[12345]"; none for other links.
std::optional<std::uint32_t> SocketInode(std::string_view link);

// Fields of /proc/PID/stat: the command name (between the first "(" and the
// last ")", since it may hold both), the parent id and the start time in
// clock ticks after boot (0 when the line stops short of it), which tells a
// reused id from the process that had it before.
struct Stat {
  std::string comm;
  std::uint32_t ppid = 0;
  std::uint64_t start = 0;
};
std::optional<Stat> ParseStat(std::string_view text);

// The image path from the link text of /proc/PID/exe: a removed file's
// " (deleted)" suffix is dropped.
std::string ImagePathOf(std::string_view link);
// The file name of a path: the text after the last "/" or "\".
std::string_view BaseName(std::string_view path);

// The name a process was started under, from its command name (which the
// kernel cuts to 15 bytes), its image path and its command line (arguments
// separated by NUL): where the command name is a cut one, the image's or
// the first argument's file name that it begins, else the command name.
std::string StartedName(std::string_view comm, std::string_view image, std::string_view cmdline);
// Every name a process answers to: the started name first (StartedName),
// then its image's file name and its first argument's where they differ
// from the names before; none empty. A program that names its main thread
// (game engines do) changes its command name, not those two.
std::vector<std::string> ProcessNames(std::string_view comm, std::string_view image, std::string_view cmdline);

// The TCP and UDP rows of dumps of both families, in dump order, with owners
// from an inode-to-process lookup (0 for unknown): IPv4 sockets and
// IPv4-mapped IPv6 ones as IPv4; an IPv6 UDP socket on the unspecified
// address that also takes IPv4 as the IPv6 unspecified address; other IPv6
// sockets and listening TCP sockets are left out. A connected UDP socket's
// peer is its row's Remote.
std::vector<TCPRow> TCPRows(const std::vector<DiagRow>& diag, const std::function<std::uint32_t(std::uint32_t)>& owner);
std::vector<UDPRow> UDPRows(const std::vector<DiagRow>& diag, const std::function<std::uint32_t(std::uint32_t)>& owner);

}  // namespace velmo::procnet
