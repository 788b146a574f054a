// The system stack's bookkeeping, free of I/O and of system headers: the TCP
// and UDP translation tables, the TCP dials under way and the dialled
// connections that wait for the kernel's accept of their program side, the
// UDP relays (bounded: at the bound the one quiet the longest makes room),
// and the fragments of UDP datagrams. A platform's stack owns one, calls it
// under one lock of its own from Inject and from its event loop, and does
// the socket work itself: it waits on the dials' and the relays' sockets,
// sends a relay's payloads, accepts and splices. Dials leave through the
// Dialer, which is portable.
//
// A dial or relay ended here (a dial done, a relay idle or evicted for a new
// flow from Inject's thread) lives on, socket and all, until the loop calls
// Reap after a batch of events, so no wait of that batch names a freed
// object or a closed handle. A loop that keeps its waits registered with the
// system (epoll) learns of each dial and relay begun and ended through
// Waits; one that builds its set of waits afresh on each round asks Changed.
//
// Both stacks are built on it: stack_linux.cpp (epoll, through Waits) and
// stack_windows.cpp (WSAPoll, through Changed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "split/nat.h"
#include "split/reassembly.h"
#include "split/stack.h"
#include "split/system.h"

namespace velmo::split {

struct CoreConfig {
  NatConfig nat;                   // the TCP table; max_entries bounds the translated connections
  // UDP relays: beyond max_udp, the relay quiet the longest makes room for
  // a new flow once it has been quiet for udp_busy; until then relays are
  // added up to max_udp_busy, where the quietest makes room whatever.
  std::size_t max_udp = 4096;
  std::size_t max_udp_busy = 65536;
  Duration udp_busy = std::chrono::seconds(5);
  std::size_t max_pending = 4096;  // TCP dials under way at once
  // Of those, what one program (by the owner Inject is given; 0 stands for
  // every packet of no known owner) and what one destination (address and
  // port) may hold, so that a flood of connections to silent ports leaves
  // room for the others, the same server's other ports among them.
  std::size_t max_pending_owner = 1024;
  std::size_t max_pending_to = 256;
  Duration dial_limit = std::chrono::seconds(15);
};

// The core's part of a stack's settings, its listener on port.
CoreConfig CoreConfigOf(const StackConfig& cfg, std::uint16_t port);

class DirectCore {
 public:
  using Out = std::vector<std::vector<std::uint8_t>>;

  struct Dial {
    FlowKey key;
    Socket s;
    std::uint32_t owner = 0;  // the program whose share it takes
    MonoTime deadline{};
    std::vector<std::uint8_t> syn;  // the program's SYN, let through once the dial stands
  };
  struct Relay {
    FlowKey key;
    Socket s;
    std::uint64_t epoch = 0;  // the dialer's AdapterEpoch when it was dialled
    bool gone = false;        // ended; kept until Reap
  };
  // A dialled connection handed to the splice of the accepted one.
  struct Accepted {
    FlowKey key;
    PoolPair pool;  // the listener's peer standing for it
    Socket s;
  };

  // Told, under the caller's lock, of each dial and relay begun (its socket
  // to be waited on) and ended (no longer; the object lives until Reap). A
  // dial is ended before its socket goes on to wait for the accept.
  class Waits {
   public:
    virtual void Add(Dial& d) = 0;
    virtual void Remove(Dial& d) = 0;
    virtual void Add(Relay& r) = 0;
    virtual void Remove(Relay& r) = 0;

   protected:
    ~Waits() = default;
  };

  DirectCore(const CoreConfig& cfg, const Clock& clock, Dialer& dialer, ContextPtr ctx, Logger log,
             Waits* waits = nullptr);

  // One TCP packet of owner's (0: not known), translated in place. A reset
  // for the program is appended to out when the packet opens nothing; a SYN
  // that opens a connection starts its dial and is held (Opening) until
  // DialDone. A SYN beyond the dials under way that the bounds allow (all,
  // the owner's share, the destination's share) is dropped without a word:
  // the program's own retry comes back once there is room. Toward and Back:
  // the caller writes p on, with its checksum as partial as it came. A
  // program's reset for a connection whose dial is under way ends the dial
  // (dropped: the kernel's side has not begun); for one whose dialled
  // connection waits for the kernel's accept, it resets the dialled one at
  // once and goes on to the kernel, which may hold its side half-open and
  // never hand it to the listener.
  NatVerdict TCP(std::span<std::uint8_t> p, bool partial, Out& out, std::uint32_t owner = 0);
  // One UDP packet or fragment of a program (h: ParseIPv4 of it). The relay
  // its payload is to be sent on (dialled for a new flow, and afresh for a
  // flow whose relay was dialled before the dialer's adapter changed), with
  // the payload in payload, valid until the next call; nullptr when nothing
  // is to be sent (a fragment of an unfinished datagram, a failed dial).
  // With undialled, a flow that needs a dial is not dialled here: the whole
  // datagram's packet (p, or the one its fragments made) is given there,
  // valid until the next call, for the caller to dial elsewhere (Install
  // takes the socket), and nullptr is returned.
  Relay* UDP(std::span<const std::uint8_t> p, const IPHdr& h, std::span<const std::uint8_t>& payload,
             std::span<const std::uint8_t>* undialled = nullptr);
  // The relay of k on s, dialled by the caller under the dialer's epoch:
  // added as a dial here would add it (making room as told at max_udp), or
  // the relay k has by now (s is closed then); nullptr when there is no room.
  Relay* Install(const FlowKey& k, Socket s, std::uint64_t epoch);
  // The relay of k cannot send or read any more: it ends, and a new one is
  // dialled for the flow (nullptr when that dial fails). The payload UDP
  // gave stays valid.
  Relay* Redial(const FlowKey& k);
  // The relay of k ends; the flow's next datagram dials again.
  void EndRelay(const FlowKey& k);
  // The dial of k ended: r is its outcome. On success the held SYN goes on
  // translated (into out) and the socket waits for the kernel's accept; on
  // failure the program gets a reset and the line "split: direct tcp".
  void DialDone(const FlowKey& k, const Result<void>& r, Out& out);
  // The dialled connection behind the peer (pool address, port) the
  // listener accepted; none when nothing stands behind it.
  std::optional<Accepted> Accept(std::uint32_t paddr, std::uint16_t pport);
  // The splice of k through the pool pair has ended: its translation lives
  // on, unpinned, for the kernel's last segments, and a new SYN on the same
  // pair dials afresh. Nothing changes when k already stands on another
  // pair (the program connected again before this one's end was seen).
  void Ended(const FlowKey& k, const PoolPair& pool);
  // A datagram read from the relay: the packet for the program appended to
  // out; false when the relay has ended or its flow has gone.
  bool Answer(const Relay& r, std::span<const std::uint8_t> payload, Out& out);
  // Dials past the limit, dialled connections never accepted, idle
  // translations and relays, relays dialled before the dialer's adapter
  // changed, old fragments.
  void Tick(Out& out);
  // Frees the dials and relays ended since the last call.
  void Reap() {
    dead_dials_.clear();
    dead_.clear();
  }
  // Drops everything (the stack closes).
  void Clear();
  // The listener stands on port: connections are carried from now on.
  void Listening(std::uint16_t port) { tcp_.SetPort(port); }

  const std::unordered_map<FlowKey, std::unique_ptr<Dial>, FlowKeyHash>& Dials() const { return dials_; }
  const std::unordered_map<FlowKey, std::unique_ptr<Relay>, FlowKeyHash>& Relays() const { return relays_; }
  Relay* FindRelay(const FlowKey& k) {
    auto it = relays_.find(k);
    return it == relays_.end() ? nullptr : it->second.get();
  }
  bool InPool(std::uint32_t a) const { return tcp_.InPool(a); }
  // Relays ended early to make room (any thread).
  std::uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }
  // Whether a connection began since the last call (for what a platform
  // sets up on the first one).
  bool Began() { return std::exchange(began_, false); }
  // Whether a dial or a relay was added or ended since the last call: a
  // loop that builds its set of waits afresh builds it again.
  bool Changed() { return std::exchange(changed_, false); }

 private:
  void Open(std::span<const std::uint8_t> p, bool partial, Out& out, std::uint32_t owner);
  // Takes the dial at it out of those under way, into dead_dials_.
  Dial& EndDial(std::unordered_map<FlowKey, std::unique_ptr<Dial>, FlowKeyHash>::iterator it);
  void Reset(std::span<const std::uint8_t> p, Out& out);
  void ProgramReset(const FlowKey& k);
  void Retire(const FlowKey& k);
  Relay* DialRelay(const FlowKey& k);

  CoreConfig cfg_;
  const Clock& clock_;
  Dialer& dialer_;
  ContextPtr ctx_;
  Logger log_;
  Waits* waits_;
  NatTable tcp_, udp_;
  Reassembly frags_;
  std::vector<std::uint8_t> whole_;  // the last reassembled datagram
  std::unordered_map<FlowKey, std::unique_ptr<Dial>, FlowKeyHash> dials_;
  // The dials under way by owner and by destination (PoolKey of its
  // address and port).
  std::unordered_map<std::uint32_t, std::size_t> by_owner_;
  std::unordered_map<std::uint64_t, std::size_t> by_to_;
  struct Waiting {
    FlowKey key;
    Socket s;
    MonoTime deadline{};
  };
  std::unordered_map<std::uint64_t, Waiting> waiting_;  // by pool pair
  std::unordered_map<FlowKey, std::unique_ptr<Relay>, FlowKeyHash> relays_;
  std::vector<std::unique_ptr<Dial>> dead_dials_;
  std::vector<std::unique_ptr<Relay>> dead_;
  std::atomic<std::uint64_t> evicted_{0};
  bool began_ = false;
  bool changed_ = false;
  std::uint16_t ipid_ = 0;
};

}  // namespace velmo::split
