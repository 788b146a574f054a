// The computer's IPv4 sockets with their owning processes, and the process
// list. Every call reads the system afresh; callers only read the results.
// The Linux adapter (procnet_linux.cpp) reads sock_diag dumps and /proc; the
// decoding of what it reads is portable (tables.h) and tested on canned input.
//
// Owners come from /proc/*/fd. Per process (keyed by pid and its start time,
// so a reused pid is a new process) the adapter keeps what each descriptor
// number pointed to. When a dump holds an inode it does not know, one pass
// lists every process's descriptors but reads the links only of numbers not
// seen before and of numbers whose socket is in neither table any more; only
// if an inode is still unknown does a second pass read the remaining links,
// processes whose descriptors just changed first. The first pass stops once
// the new inodes are found, looking first at the processes where new sockets
// were found lately, then at processes not seen before, then at the rest
// (newest id first); at least every kFullEvery it looks at every process, so what
// a skipped process changed is seen within that time. Ended processes are
// dropped; an inode still unknown after both passes is unowned and forces no
// pass until a new one appears. A process that ends mid-read is simply absent.
// TCPOwner and UDPOwner ask the kernel for one socket alone and searches only for its
// inode: the recent owners' every link first, then the two passes.
// The Windows adapter (procnet_windows.cpp) reads the IP Helper's owner-PID
// tables (decoded by owner_tables.h) and a Toolhelp snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/netaddr.h"

namespace velmo::procnet {

// TCP states as the program numbers them, whatever the system's own numbers.
enum TCPState : std::uint32_t {
  kClosed = 1,
  kListen = 2,
  kSynSent = 3,
  kSynReceived = 4,
  kEstablished = 5,
  kFinWait1 = 6,
  kFinWait2 = 7,
  kCloseWait = 8,
  kClosing = 9,
  kLastAck = 10,
  kTimeWait = 11,
  kDeleteTCB = 12,
};

// One IPv4 TCP connection (listening sockets are not listed). Ports are in
// host order.
struct TCPRow {
  std::uint32_t State = 0;
  AddrPort Local;
  AddrPort Remote;
  std::uint32_t PID = 0;  // 0 when the owner is unknown
  friend bool operator==(const TCPRow&, const TCPRow&) = default;
};

// One IPv4 UDP endpoint; the address is 0.0.0.0 for a socket bound to every
// address. Remote is the peer of a connected socket, unset otherwise.
struct UDPRow {
  AddrPort Local;
  std::uint32_t PID = 0;
  AddrPort Remote;
  friend bool operator==(const UDPRow&, const UDPRow&) = default;
};

// A snapshot of the running processes: id to executable file name (as the
// image path spells it, extension included, case kept) and id to parent id.
struct Processes {
  std::unordered_map<std::uint32_t, std::string> names;
  std::unordered_map<std::uint32_t, std::uint32_t> parents;
  // CommandTree only: the other names a process answers to, where it has
  // any (see CommandNames).
  std::unordered_map<std::uint32_t, std::vector<std::string>> others;
};

// The TCP connections in table order; empty when the table cannot be read.
std::vector<TCPRow> TCP();
// The owner of one IPv4 TCP connection (not a listening socket), looked up
// by its two ends without reading the whole table: the cost does not grow
// with the computer's sockets, only the search for a socket's process among
// those not yet known does. 0 when there is no such connection or its owner
// is not found; none when this system cannot look one connection up (read
// the table then). Shares what it learns of the descriptors with TCP().
std::optional<std::uint32_t> TCPOwner(const AddrPort& local, const AddrPort& remote);
// The UDP endpoints in table order; empty when the table cannot be read.
std::vector<UDPRow> UDP();
// The owner of the UDP socket that takes local's datagrams from remote
// (bound to local's address, or else to every address), looked up alone as
// TCPOwner looks up a connection.
std::optional<std::uint32_t> UDPOwner(const AddrPort& local, const AddrPort& remote);
// The same tables over every network namespace of the computer, the
// caller's first (where the system has just one, the same as above); a
// namespace that cannot be entered is left out.
std::vector<TCPRow> TCPAllNamespaces();
std::vector<UDPRow> UDPAllNamespaces();
// The established TCP connections these processes hold, from the tables of
// their own network namespaces: the cost follows their descriptors, not the
// computer's processes and sockets.
std::vector<TCPRow> TCPHeldBy(const std::vector<std::uint32_t>& pids);
// The process list; both maps empty when it cannot be taken.
Processes Tree();
// The same list named by the command name the system keeps for each process
// (on Linux the kernel keeps 15 bytes; a name cut there is completed from the
// image path or the command line that it begins): the name the program was started
// under, which is the program's own where an image path names a loader or
// an interpreter. Where the system keeps no such name, the image file name.
Processes CommandTree();
// Every name one process answers to, the one CommandTree names it by first,
// then its others: on Linux its image's file name and its first argument's
// where they differ, since a program that names its main thread (game
// engines do) changes the command name. Elsewhere the image file name
// alone. Empty when the process is gone. The add window, the game cards,
// split mode and traffic learning all name processes by these.
std::vector<std::string> CommandNames(std::uint32_t pid);
// The full path of a process's image file; empty on failure.
std::string ImagePath(std::uint32_t pid);
// The file name of a process's image (the text after the last separator of
// its path); empty on failure.
std::string ImageName(std::uint32_t pid);

}  // namespace velmo::procnet
