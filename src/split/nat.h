// The direct path's address translation, free of I/O. A direct TCP flow is
// turned toward the kernel's own TCP: its packets leave the program as
// (A:a -> D:d) and are written back into the adapter as (P:p -> self:port),
// where P:p is a pair of a private pool routed into the adapter; the
// kernel's answers (self:port -> P:p) are turned back into (D:d -> A:a). The
// listener on self:port finds D:d by the peer P:p it accepted. A UDP flow
// gets an entry too (its pool pair is only its name): the table bounds the
// relays and ends idle ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "split/flows.h"
#include "split/packet.h"

namespace velmo::split {

// A pair of the pool: the address and port standing for one flow.
struct PoolPair {
  std::uint32_t addr = 0;
  std::uint16_t port = 0;
  friend bool operator==(const PoolPair&, const PoolPair&) = default;
};

struct NatConfig {
  std::uint32_t self = 0;        // the adapter's own address (host order)
  std::uint16_t port = 0;        // the listener's port on it; 0 until it listens
  std::uint32_t pool = 0;        // first address of the private pool
  std::uint32_t pool_size = 0;   // addresses in the pool
  std::size_t max_entries = 0;   // 0: as many as the pool has pairs
  std::uint16_t mss = 0;         // raise a program's SYN to this MSS toward the listener; 0: leave it
};

class NatTable {
 public:
  static constexpr std::uint16_t kPortLo = 1024;  // pool ports kPortLo..65535
  static constexpr Duration kDNSIdle = std::chrono::seconds(15);
  static constexpr Duration kIdle = std::chrono::seconds(120);
  // The idle limit of a flow to this destination port.
  static Duration IdleFor(std::uint16_t dport) { return dport == 53 ? kDNSIdle : kIdle; }

  struct Entry {
    FlowKey orig;             // as the program sent it
    std::uint32_t paddr = 0;  // the pool pair standing for it
    std::uint16_t pport = 0;
    MonoTime last{};
    bool pinned = false;      // held by a live relay: never idle-pruned
    bool ready = false;       // TCP: the outbound dial succeeded
    bool closed = false;      // TCP: its splice has ended (End); a new SYN starts afresh
    std::uint32_t isn = 0;    // TCP: the sequence number of the SYN that opened it
    std::list<Entry*>::iterator lru{};    // the table's: its place in the order of activity
    std::list<Entry*>::iterator ended{};  // the table's: its place among the ended, once closed
  };

  NatTable(const NatConfig& cfg, const Clock& clock);

  const NatConfig& Config() const { return cfg_; }
  // The listener's port, once it is known (0: no listener yet, and nothing
  // is translated toward it).
  void SetPort(std::uint16_t port) { cfg_.port = port; }
  std::size_t Capacity() const { return cap_; }
  std::size_t Size() const { return by_orig_.size(); }

  // The entry of a flow, touched now; nullptr when absent.
  Entry* Find(const FlowKey& orig);
  // The entry standing behind a pool pair (proto 6 or 17), touched now.
  Entry* Back(std::uint8_t proto, std::uint32_t paddr, std::uint16_t pport);
  // Finds or makes the entry of a flow. When the table is full, idle entries
  // are pruned first, then the translation that ended the longest ago makes
  // room (its connection is over; only the kernel's last segments would
  // still use it); nullptr when it is still full. *created tells whether the
  // entry is new.
  Entry* Add(const FlowKey& orig, bool* created);
  // The entry's connection has ended: it is closed and unpinned, and it may
  // make room for a new one.
  void End(Entry& e);
  void Remove(const FlowKey& orig);
  // Removes unpinned entries idle beyond their limit; gives their keys.
  std::vector<FlowKey> Prune();
  // The least recently touched unpinned entry; nullptr when there is none.
  const Entry* Oldest() const;

  // A pool address (the kernel's answers go to one).
  bool InPool(std::uint32_t a) const { return a - cfg_.pool < cfg_.pool_size; }

 private:
  std::uint64_t SlotKey(std::uint8_t proto, std::uint32_t paddr, std::uint16_t pport) const {
    return std::uint64_t{proto} << 48 | std::uint64_t{paddr} << 16 | pport;
  }

  NatConfig cfg_;
  const Clock& clock_;
  std::size_t cap_ = 0;
  std::uint64_t pairs_ = 0;   // pool pairs
  std::uint64_t cursor_ = 0;  // next pair to try
  std::unordered_map<FlowKey, Entry, FlowKeyHash> by_orig_;
  std::unordered_map<std::uint64_t, FlowKey> by_pool_;
  std::list<Entry*> lru_;    // least recently touched first
  std::list<Entry*> ended_;  // closed entries, the earliest ended first
};

// What Translate did with a TCP packet.
enum class NatVerdict : std::uint8_t {
  Toward,  // a program's packet, now toward the listener
  Opening, // a program's SYN for a flow whose dial is not done: held by the caller
  Back,    // the kernel's answer, now from the program's destination
  Drop,    // malformed, a reset, a later fragment, or the kernel's answer to a pair with no entry
  Reset,   // a program's segment that opens nothing and has no entry, or a new
           // connection and no room: the caller answers with a reset
};

// Translates one TCP packet in place (IP and TCP checksums updated
// incrementally). A program's packet makes an entry only when it opens a
// connection (SYN without ACK); until the entry is ready (its dial done) the
// packet is left as it was and the verdict is Opening. A SYN on a ready
// entry whose splice has ended (closed), or whose sequence number is not
// the one that opened it, replaces the entry with a new one: the program
// reconnects from the same port (a reset and a new connect come at once,
// before the stack has seen the old one end) and needs a new pool pair and
// a new dial; the old pair goes to *replaced. Later fragments are dropped:
// the kernel's TCP and the programs' send whole segments. partial: p's TCP
// checksum is left partial (see Rewrite), and stays so.
NatVerdict Translate(NatTable& t, std::span<std::uint8_t> p, bool partial = false, std::optional<PoolPair>* replaced = nullptr);

// Sets the maximum segment size a SYN offers to mss when it offers less
// (TCP checksum updated incrementally); false when p is no TCP SYN with an
// MSS option on a 16-bit boundary. The kernel's side of a translated
// connection and the program are on the same computer: the adapter carries
// their packets between them whole, so large segments cost nothing on any
// wire and spare the per-packet work of the path. A checksum left partial
// (see Rewrite) does not cover the option yet and is left as it is.
bool RaiseMSS(std::span<std::uint8_t> p, std::uint16_t mss, bool partial = false);

// Writes into out a UDP datagram from src:sport to dst:dport with the
// payload: a 20-byte IPv4 header (TTL 64, don't-fragment clear, the given
// identification) and a full UDP checksum. The payload must fit in an IPv4
// packet (65,507 bytes); false otherwise.
bool UDPPacket(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport, std::uint16_t id,
               std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

// Writes into out a TCP reset answering the packet p (which came from a
// program): from p's destination to its source, acknowledging what it sent.
// False when p is not a TCP first fragment or is itself a reset.
bool TCPResetFor(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out);

}  // namespace velmo::split
