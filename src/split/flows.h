// The split device's flow table, free of I/O: flows by 5-tuple with their
// decision state and queues of packets waiting for it, fragment entries that
// tie later fragments to their flow, and pruning of idle flows. The caller
// holds the device's lock around every call.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "split/packet.h"

namespace velmo::split {

// A flow as the packets leaving this computer carry it.
struct FlowKey {
  std::uint8_t proto = 0;
  std::uint32_t src = 0, dst = 0;
  std::uint16_t sport = 0, dport = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    std::uint64_t x = (std::uint64_t{k.src} << 32 | k.dst) ^
                      ((std::uint64_t{k.sport} << 24 | std::uint64_t{k.dport} << 8 | k.proto) * 0x9e3779b97f4a7c15ull);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
  }
};

enum class FlowState : std::uint8_t { Pending = 0, Draining = 1, Settled = 2 };

struct Flow {
  FlowKey key;
  FlowState state = FlowState::Pending;
  std::uint8_t verdict = 0;  // 0 direct, 1 tunnel
  bool picked = false;       // the verdict is the tunnel
  std::uint32_t pid = 0;     // the owner found; 0 when unknown
  std::vector<std::vector<std::uint8_t>> queue;  // packets waiting for the decision
  MonoTime born{}, last{};
  MonoTime closing{};  // the first FIN or RST
  bool has_closing = false;
  std::uint64_t packets = 0;  // outgoing
  std::uint64_t replies = 0;  // incoming UDP
};

class FlowTable {
 public:
  static constexpr std::size_t kQueueMax = 128;   // packets queued on an undecided flow
  static constexpr std::size_t kPruneAt = 65536;  // a new flow beyond this prunes with the urgent limits first
  // The hard bound: while this many flows exist even after the urgent prune
  // (every one of them active), a new 5-tuple gets no flow and its packets
  // go direct without one.
  static constexpr std::size_t kMaxFlows = 2 * kPruneAt;
  static constexpr std::size_t kSpareMax = 4096;  // queue buffers kept for reuse
  static constexpr Duration kUDPIdle = std::chrono::seconds(180);
  static constexpr Duration kTCPIdle = std::chrono::seconds(900);
  static constexpr Duration kTCPClosingIdle = std::chrono::seconds(30);
  static constexpr Duration kUrgentIdle = std::chrono::seconds(5);
  static constexpr Duration kFragIdle = std::chrono::seconds(30);
  static constexpr Duration kUrgentEvery = std::chrono::seconds(1);

  FlowTable();

  Flow* Find(const FlowKey& k) const;
  // Creates a pending flow born now; nullptr at the hard bound. At kPruneAt
  // flows and more, a new flow first prunes with the urgent limits (at most
  // once per kUrgentEvery, since a prune walks the whole table). *created
  // tells whether the flow is new.
  Flow* FindOrCreate(const FlowKey& k, MonoTime now, bool* created);
  // Ties a first fragment's later fragments to its flow.
  void NoteFragment(const IPHdr& h, const FlowKey& k, MonoTime now);
  // The flow of a later fragment; nullptr when the first was never seen or
  // its flow is gone.
  Flow* FragmentFlow(const IPHdr& h) const;
  // Counts an outgoing packet of the flow at now.
  static void Touch(Flow& f, const IPHdr& h, MonoTime now);
  // Appends a copy of p to the flow's queue; false (and nothing kept) when
  // the queue is full.
  bool Enqueue(Flow& f, std::span<const std::uint8_t> p);
  // Gives queue buffers back for reuse.
  void Recycle(std::vector<std::vector<std::uint8_t>>& bufs);
  // Removes settled flows idle beyond their limit, and old fragment entries.
  void Prune(MonoTime now, bool urgent);

  std::size_t Size() const { return flows_.size(); }
  template <class Fn>
  void Each(Fn&& fn) const {
    for (const auto& [k, f] : flows_) fn(*f);
  }

 private:
  struct FragKey {
    std::uint32_t src = 0, dst = 0;
    std::uint8_t proto = 0;
    std::uint16_t id = 0;
    friend bool operator==(const FragKey&, const FragKey&) = default;
  };
  struct FragKeyHash {
    std::size_t operator()(const FragKey& k) const noexcept {
      return FlowKeyHash{}(FlowKey{k.proto, k.src, k.dst, k.id, 0});
    }
  };
  struct FragEntry {
    FlowKey key;
    MonoTime at;
  };

  std::unordered_map<FlowKey, std::unique_ptr<Flow>, FlowKeyHash> flows_;
  std::unordered_map<FragKey, FragEntry, FragKeyHash> frags_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool urgent_done_ = false;
  MonoTime urgent_at_{};
};

}  // namespace velmo::split
