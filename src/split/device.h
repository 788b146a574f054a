// The split device: a TUN device around the adapter's TUN device that sorts
// every outgoing packet. Packets to the tunnel table go to the tunnel (they
// come out of Read); packets to the block table, multicast and broadcast are
// dropped; ICMP echo requests to public addresses are answered with the
// reply to an echo sent from the physical adapter; TCP and UDP are sorted
// per flow by the owning program: a picked program's flow to a public
// address goes to the tunnel, every other flow to the direct path. Packets
// written (from the tunnel) pass to the adapter unchanged.
//
// Threads: a reader per queue of the adapter sorts each packet, read straight
// into its buffer of wg::kTunWholePacket bytes (packet.h; the tables of
// spans.h are swapped whole by an atomic pointer). An adapter with queues
// (wg::TunQueues) gets kQueues of them: the adapter hands a flow's packets to
// the queue that wrote the flow last, so packets from the tunnel are written
// through queue 0 and the direct path's through queue 1. A direct download
// then runs on queue 1's reader (which writes on what it read), and the
// tunnel's packets never wait behind it on queue 0. (Splitting the direct
// path once more, its packets toward its listener and toward programs on
// queues of their own, measured slower: the two halves of one connection
// then meet on the same sockets from two threads.) Every reader sorts
// whatever it gets, so a flow no queue wrote yet is sorted where it lands.
// The resolver takes the flows made since its
// last run in one batch, refreshes only the owner tables of the protocols
// present, asks the owners (a second pass kSecondPass later) and Picked, and
// drains each flow's queue by its verdict; the janitor prunes every
// kJanitorEvery. Tunnel packets wait in two bounded rings (kTunnelQueue small
// UDP/ICMP packets first, kTunnelQueueLow others) whose buffers are reused; a
// full ring holds the sender back. Flow queues take their buffers from a free
// list, so the settled data path allocates nothing. When the flow table is
// full of live flows a new 5-tuple gets no flow and goes direct (counted in
// DirectPackets). A TCP flow keeps its decision: a connection that began
// direct stays direct when its destination later enters the tunnel table (its
// far end is the direct path), while new connections and UDP follow the table.
//
// Checksums: the Linux TUN leaves TCP/UDP checksums to us
// (wg::PartialChecksums); a packet that goes to the direct path keeps its
// partial checksum and goes back through WritePartial, every other way (the
// tunnel, a flow's queue, a held SYN) completes it first.
//
// Locks: mu_ (the flow table) is never held across a send, a write or a
// system call; write_mu_ is held shared by each adapter write (so the
// queues' writers run side by side) and exclusive by the close; qmu_, emu_
// and close_mu_ are leaves. Close marks the device closed (queued sends give
// up, writes stop), cancels its context, closes the adapter under write_mu_
// (which wakes every reader), joins the threads and closes the direct path
// last.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "split/direct.h"
#include "split/flows.h"
#include "split/spans.h"
#include "split/system.h"
#include "wg/tun/tun.h"

namespace velmo::split {

struct Config {
  std::shared_ptr<Owners> owners;    // required
  PickedFunc picked;                 // required
  std::shared_ptr<Dialer> dialer;    // required
  int mtu = 0;                       // the direct path's MTU; 1420 when 0 or less
  Logger log;
  Clock* clock = nullptr;            // the system clock when unset
  DirectFactory direct;              // required: builds the direct path
};

struct Stats {
  std::uint64_t TunnelFlows = 0;    // flows decided for the tunnel
  std::uint64_t DirectFlows = 0;    // flows decided direct (owner unknown included)
  std::uint64_t Unowned = 0;        // flows whose owner stayed unknown
  std::uint64_t TunnelPackets = 0;  // packets queued for the tunnel
  std::uint64_t DirectPackets = 0;  // packets handed to the direct path, and echo requests sent out
  std::uint64_t Dropped = 0;        // packets dropped by the sort
  std::uint64_t Evicted = 0;        // direct UDP relays ended early to make room for a new flow
  friend bool operator==(const Stats&, const Stats&) = default;
};

struct UDPCount {
  std::uint64_t Sent = 0, Got = 0;
  friend bool operator==(const UDPCount&, const UDPCount&) = default;
};

class Device final : public wg::Tun {
 public:
  static constexpr std::size_t kTunnelQueue = 256;      // small UDP and ICMP
  static constexpr std::size_t kTunnelQueueLow = 1024;  // everything else
  static constexpr int kEchoSlots = 64;
  static constexpr Duration kEchoTimeout = std::chrono::seconds(4);
  static constexpr Duration kJanitorEvery = std::chrono::seconds(10);
  static constexpr Duration kSecondPass = std::chrono::milliseconds(5);
  static constexpr std::size_t kQueues = 2;  // the adapter's queues asked for: the tunnel's, the direct path's

  static Result<std::shared_ptr<Device>> New(std::shared_ptr<wg::Tun> inner, Config cfg);
  ~Device() override;

  // Replaces both tables in one step.
  void SetRoutes(const std::vector<Prefix>& tunnel, const std::vector<Prefix>& block);
  ::velmo::split::Stats Stats() const;
  // Sent and received packets per destination, summed over the picked
  // programs' decided UDP flows that exist now, whose owner passes filter
  // (every owner when filter is empty).
  std::map<AddrPort, UDPCount> PickedUDPOf(const std::function<bool(std::uint32_t)>& filter) const;
  std::map<AddrPort, UDPCount> PickedUDP() const { return PickedUDPOf({}); }
  // The number of flows in the table, for tests and benchmarks.
  std::size_t FlowCount() const;
  // Prunes as the janitor does at time now.
  void PruneForTest(MonoTime now);
  // The adapter's queues read (1 without wg::TunQueues).
  std::size_t Queues() const { return queues_; }

  // wg::Tun.
  Result<std::size_t> Read(wg::Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) override;
  Result<std::size_t> Write(wg::Buffers bufs, std::size_t offset) override;
  std::size_t BatchSize() const override { return std::max<std::size_t>(1, inner_->BatchSize()); }
  Result<int> MTU() override { return inner_->MTU(); }
  Result<std::string> Name() override { return inner_->Name(); }
  void Events(wg::TunEventFunc fn) override { inner_->Events(std::move(fn)); }
  Result<void> Close() override;

 private:
  struct Token {};

 public:
  Device(Token, std::shared_ptr<wg::Tun> inner, Config cfg);

 private:
  enum class Verdict : std::uint8_t { Direct = 0, Tunnel = 1 };

  // One packet ring of fixed capacity whose buffers are kept and reused.
  struct Ring {
    explicit Ring(std::size_t cap);
    bool Full() const { return count == slots.size(); }
    std::vector<std::vector<std::uint8_t>> slots;
    std::size_t head = 0, count = 0;
  };

  void readLoop(std::size_t q);
  void resolveLoop();
  void janitor();
  // partial: p's checksum is left partial (wg::PartialChecksums); only the
  // direct path takes it so, every other way completes it first.
  void sort(std::span<std::uint8_t> p, bool partial);
  void flowStep(std::span<std::uint8_t> p, const IPHdr& h, bool partial);
  void echo(std::span<const std::uint8_t> p, const IPHdr& h);
  void send(Verdict v, std::span<std::uint8_t> p, bool partial, std::uint32_t owner);
  void toTunnel(std::span<const std::uint8_t> p);
  // owner: the flow's program (0: not known).
  void toDirect(std::span<std::uint8_t> p, bool partial, std::uint32_t owner = 0);
  void settle(Flow* f, std::uint32_t pid);
  void owners(const std::vector<Flow*>& batch, std::vector<std::uint32_t>& pids);
  // One packet to the adapter through queue q; partial: its checksum is
  // left partial.
  void write(std::span<const std::uint8_t> p, bool partial = false, std::size_t q = 0);
  // The queue a packet of the direct path is written through.
  std::size_t directQueue() const;
  void countReply(std::span<const std::uint8_t> p);

  std::shared_ptr<wg::Tun> inner_;
  wg::PartialChecksums* partial_ = nullptr;  // inner_ itself, when it offers them
  wg::TunQueues* tq_ = nullptr;              // the same, for queues
  std::size_t queues_ = 1;                   // attached, fixed once the readers run
  Config cfg_;
  Clock& clock_;
  std::atomic<std::shared_ptr<const Table>> routes_;

  mutable std::mutex mu_;  // the flow table; never held across a send, a write or a system call
  FlowTable flows_;
  std::vector<Flow*> waiting_;
  bool wake_ = false;
  std::condition_variable wake_cv_;

  std::mutex qmu_;  // the tunnel queues and the reader's end
  std::condition_variable qready_, qroom_;
  Ring high_{kTunnelQueue}, low_{kTunnelQueueLow};
  bool read_end_ = false;
  Error read_err_;

  std::unique_ptr<Direct> direct_;
  std::mutex emu_;
  std::condition_variable eidle_;
  int echoes_ = 0;

  std::shared_mutex write_mu_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  bool close_done_ = false;

  std::vector<std::thread> readers_;
  std::thread resolver_, janitor_;

  std::atomic<std::uint64_t> tunnel_flows_{0}, direct_flows_{0}, unowned_{0}, tunnel_pkts_{0}, direct_pkts_{0},
      dropped_{0};
};

}  // namespace velmo::split
