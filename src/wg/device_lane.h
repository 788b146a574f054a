// The device's data path runs in lanes: a reader thread fills batches of
// packets, a pool of workers runs the protocol core over them (several
// batches at once), and a writer thread hands them on strictly in the order
// they were read. Batches and their buffers are made once and recycled, so
// the path allocates nothing per packet.
//
// A small packet need not wait behind the batches in flight: the reader may
// hurry it (process and send it at once) when no earlier packet of its flow
// is in flight, so the order within every flow is kept. The lane counts the
// flow buckets (flow.h) of the packets it holds for that. Going out, the
// device sends a small packet (kSmallPacket in device.cpp: games, voice,
// acknowledgements) at once when its bucket has nothing in flight and
// nothing before it in its batch; coming in, it decrypts a small datagram at
// once and writes it when the flow is light and nothing of the flow the
// reader decrypted before it is still held. Large datagrams are decrypted by
// the workers, so their flows are not known while in flight. The replay
// window (Replay::kWindow) is far wider than what a lane holds. A light
// batch on an idle lane is handled by the reader itself. Before a packet
// going out reaches its lane it waits in the system's queue of the TUN
// device, where nothing can pass; a device with queues keeps light flows in
// a queue (and an outbound lane) of their own (device.h).
//
// A reader never waits long for a free batch: while it waits, packets queue
// in the kernel (the TUN device's ring, the socket's buffer) where nothing
// can go ahead of them, and bulk flows fill that queue. Past a short wait it
// takes the one batch the lane keeps back (a spill), and the device drops
// the large packets of that batch: a bulk flow slows down on the loss, and
// the small packets behind it are read at once.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "wg/core.h"
#include "wg/bind/endpoint.h"
#include "wg/flow.h"

namespace velmo::wg {

struct LaneBatch {
  std::vector<std::unique_ptr<std::uint8_t[]>> mem;
  std::vector<std::span<std::uint8_t>> bufs;
  std::vector<std::size_t> sizes;
  std::vector<Endpoint> eps;
  std::vector<Core::Step> steps;
  std::vector<std::uint8_t> flows;  // per packet, set by the reader before Hurry and Push (inbound: ready ones)
  std::vector<std::uint8_t> ready;  // per packet: steps[i] is already worked out
  std::size_t n = 0;
  Output out;
  bool done = false;     // under the lane's mutex
  bool counted = false;  // under the lane's mutex: its flows are counted in flight
};

class Lane {
 public:
  // batches of per_batch buffers of buf_size bytes each. outbound lanes carry
  // TUN packets to the bind, inbound lanes datagrams to the TUN device.
  Lane(bool outbound, std::size_t batches, std::size_t per_batch, std::size_t buf_size);
  bool Outbound() const { return outbound_; }

  // Reader: a free batch, waiting for one; nullptr once stopped.
  LaneBatch* Take();
  // Reader: likewise, but when no batch is free within wait, the one kept
  // back, with *spill set (once that one is out too, it waits on).
  LaneBatch* Take(std::chrono::nanoseconds wait, bool* spill);
  // Reader: a filled batch joins the lane's order (the caller then hands it
  // to the workers). Its packets of non-zero size count as in flight in
  // their flows until the batch is given back; in an inbound lane only those
  // the reader has already decrypted (ready) do, as the flows of the others
  // are not known before a worker decrypts them.
  void Push(LaneBatch* b);
  // Reader, for a batch it has not pushed: appends to urgent the indices of
  // the packets of at most small bytes that may go ahead of everything in
  // flight, in their order: those whose flow has nothing in flight and no
  // packet before them in b that is not urgent. Gives how many it appended.
  std::size_t Hurry(const LaneBatch& b, std::size_t small, std::vector<std::size_t>& urgent);
  // Reader of an inbound lane, likewise for the ready packets of b: those for
  // which may(i) holds go ahead when their flow has no ready packet in
  // flight and none before them in b that stays.
  std::size_t HurryReady(const LaneBatch& b, const std::function<bool(std::size_t)>& may,
                         std::vector<std::size_t>& urgent);
  // Worker: the batch is processed.
  void Done(LaneBatch* b);
  // Writer: the oldest batch once it is processed; nullptr once the lane is
  // stopped and every pushed batch has been handed out.
  LaneBatch* Next();
  // Reader: true when nothing is in flight and the writer is idle, so the
  // reader may process and hand on a batch itself without breaking the
  // order. That saves two thread hand-offs per packet while traffic is light.
  bool TryInline();
  // Writer (or reader, for a batch it did not push or handled inline): back
  // to the free list; a writer is idle again once it gave its batch back.
  void Give(LaneBatch* b);
  // No more batches: Take gives nullptr, Next drains and then gives nullptr.
  void Stop();

 private:
  // Packet i of b counts in flight in its flow while b is pushed.
  bool Tracked(const LaneBatch& b, std::size_t i) const { return b.sizes[i] != 0 && (outbound_ || b.ready[i]); }
  std::size_t Select(const LaneBatch& b, const std::function<bool(std::size_t)>& may, std::vector<std::size_t>& urgent);

  bool outbound_;
  std::mutex mu_;
  std::condition_variable free_cv_, order_cv_;
  std::vector<std::unique_ptr<LaneBatch>> all_;
  std::vector<LaneBatch*> free_;
  std::size_t batches_;    // the reader's own; one more is kept back
  std::size_t taken_ = 0;  // not given back yet
  std::deque<LaneBatch*> order_;
  LaneBatch* writing_ = nullptr;  // the batch the writer holds
  std::array<std::uint32_t, kFlowBuckets> in_flight_{};  // packets per flow bucket
  bool stopped_ = false;
};

// Worker threads that run fn(lane, batch) for every posted batch, then mark
// it done in its lane.
class LaneWorkers {
 public:
  using Fn = std::function<void(Lane&, LaneBatch&)>;
  LaneWorkers(std::size_t threads, Fn fn);
  ~LaneWorkers();  // processes what is queued, then joins
  void Post(Lane* lane, LaneBatch* b);

 private:
  void Run();
  Fn fn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Lane*, LaneBatch*>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velmo::wg
