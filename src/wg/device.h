// The userspace tunnel device: moves packets between a Tun and a Bind through
// the protocol core, configured with the values of config.h.
//
// Threads: the TUN reader and its sender, a receiver and a TUN writer per
// receive function of the bind, a small pool of crypto workers between them
// (device_lane.h), and a timer thread that also handles the TUN device's link
// events. A TUN device with queues (TunQueues) gets a second reader and
// sender for its light queue: light flows' packets are written through it,
// so that the system queues their outgoing packets apart from bulk.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "wg/bind/bind.h"
#include "wg/config.h"
#include "wg/core.h"
#include "wg/device_lane.h"
#include "wg/peerstats.h"
#include "wg/tun/tun.h"

namespace velmo::wg {

// Where the device's log lines go; either may be empty. Lines never carry a
// key or the configuration text.
struct DeviceLogger {
  std::function<void(std::string_view)> verbose;
  std::function<void(std::string_view)> error;
};

class Batcher;

class Device {
 public:
  // Takes over tun and bind: Close closes both. The device starts down; it
  // comes up with Up or when the TUN device reports its link up. workers is
  // the size of the crypto pool (0: chosen from the number of cores).
  Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, DeviceLogger log, std::size_t workers = 0);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a change all or nothing: it is checked as a whole before
  // anything changes, and a step that fails (the listen port, the mark)
  // undoes the ones before it. Errc::Invalid for a zero peer key or an
  // invalid obfuscation.
  Result<void> Apply(const DeviceChange& c);
  // The configuration in force and the peers' figures.
  Result<DeviceView> View();

  // Opens the bind on the listen port and starts receiving.
  Result<void> Up();
  // Closes the bind; packets from the TUN device are dropped meanwhile.
  Result<void> Down();
  // Closes the TUN device and the bind and joins every thread. Safe to call
  // more than once.
  void Close();

  // True between a successful Up (or a link-up event) and Down.
  bool IsUp() const { return up_.load(); }
  // False once the device is closed or its TUN device failed.
  bool Running() const { return !closed_.load() && !tun_failed_.load(); }

 private:
  struct RecvLane {
    std::unique_ptr<Lane> lane;
    std::thread reader, writer;
  };

  // Reads queue q of the TUN device (0: the device's own reads) into lane.
  void TunReader(std::size_t q, Lane& lane);
  void TunSender(Lane& lane);
  // Notes the connections of b's large packets as bulk going out now.
  void NoteBulkOut(const LaneBatch& b);
  // Writes received packets: those of light flows through the light queue
  // when there is one, the others through the device's own writes.
  void WriteIn(std::vector<std::span<std::uint8_t>>& writes, MonoTime now);
  void Receiver(ReceiveFunc fn, Lane& lane);
  void TunWriter(Lane& lane);
  // Runs the core over b's packets as of now.
  void Process(Lane& lane, LaneBatch& b, MonoTime now);
  // Sends at once the small packets of b that may go ahead of the batches in
  // flight (Lane::Hurry) and empties their slots; how many it sent.
  std::size_t Hurry(Lane& lane, LaneBatch& b, Batcher& data, std::vector<std::size_t>& urgent, Output& out);
  void HandOut(LaneBatch& b, Batcher& data);
  // A spilled batch (device_lane.h) loses its packets larger than small;
  // how many.
  std::size_t DropLarge(LaneBatch& b, std::size_t small);
  // The receiving side of Hurry: small datagrams are decrypted at once and
  // their packets written when their flow is known to be light (small
  // packets lately, no large ones) and has no packet decrypted so before
  // them still in flight (Lane::HurryReady); the others, whose earlier
  // packets may be in flight still undecrypted, stay in b, ready. How many
  // it handled.
  std::size_t HurryIn(Lane& lane, LaneBatch& b, std::vector<std::span<std::uint8_t>>& writes,
                      std::vector<std::size_t>& urgent, Output& out);
  // Whether flow bucket f is light now: it wrote small received packets
  // within kLightMemory and no large one within kBulkMemory.
  bool LightIn(std::uint8_t f, MonoTime now) const;
  // Whether a datagram the bind read behind larger ones may go first
  // (Bind::SetAhead): its packet is small and its flow light. A light flow
  // sent no large packet lately, so what waits before this one is another
  // flow's, unless this flow has only just turned bulk.
  bool LightAhead(std::span<const std::uint8_t> datagram) const;
  // A received packet is written: its flow's size class is noted now.
  void Seen(std::span<const std::uint8_t> packet, MonoTime now);
  // Writes b's packets to the device, noting their flows as seen now.
  void HandIn(LaneBatch& b, std::vector<std::span<std::uint8_t>>& writes, MonoTime now);
  void TimerLoop();
  void SendOutput(const Output& out);
  void LogError(std::string_view s) const;
  void LogVerbose(std::string_view s) const;

  // Under cfg_mu_.
  Result<void> UpLocked();
  void DownLocked();
  Result<void> OpenBindLocked(std::uint16_t port);
  void CloseBindLocked();
  void RemovePeerLocked(const Key& k);
  void EndpointMovedNow(PeerId id);
  void KeepaliveNow(PeerId id);

  std::shared_ptr<Tun> tun_;
  std::shared_ptr<Bind> bind_;
  DeviceLogger log_;
  Core core_;

  std::mutex cfg_mu_;  // orders configuration, Up, Down and Close
  std::optional<Key> private_key_;
  std::uint16_t listen_port_ = 0;  // configured
  std::uint16_t bound_port_ = 0;   // actual, while the bind is open
  std::uint32_t fwmark_ = 0;
  bool bind_open_ = false;
  std::map<Key, Key> preshared_;
  PeerTotals totals_;
  std::vector<std::unique_ptr<RecvLane>> receivers_;

  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> tun_failed_{false};

  // Timer thread wake-ups and queued link events.
  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  std::deque<TunEvent> events_;
  bool timer_kick_ = false;

  // When each flow bucket last wrote a received large and small packet
  // (steady clock ticks).
  std::array<std::atomic<std::int64_t>, kFlowBuckets> bulk_in_{}, light_in_{};
  // When each connection bucket (either direction) last read a large packet
  // from the TUN device.
  std::array<std::atomic<std::int64_t>, kFlowBuckets> bulk_out_{};

  std::unique_ptr<LaneWorkers> workers_;
  std::unique_ptr<Lane> out_lane_;
  std::thread tun_reader_, tun_sender_;
  // The light queue (queue 1 of a TUN device with queues): light flows'
  // packets are written through it, so the system hands their outgoing
  // packets to it, and they never wait behind bulk in queue 0.
  TunQueues* tq_ = nullptr;
  std::unique_ptr<Lane> light_lane_;
  std::thread light_reader_, light_sender_;
  std::thread timer_;
};

}  // namespace velmo::wg
