// The packet side of the tunnel device: a layer-3 TUN device that yields and
// takes whole IP packets. Wrappers (the packet counter, the split device)
// implement the same interface around another Tun. The Linux adapters (TUN
// and bind alike) block in the read itself and take more without waiting
// only where that finds some, so light traffic costs one read per packet
// and no failed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "wg/bind/bind.h"

namespace velmo::wg {

struct TunEvent {
  enum Kind { Up, Down, MTUChanged };
  Kind kind = Up;
  int mtu = 0;  // the MTU now in force; set for every kind
};

// Called from the device's own thread for every change of link state or MTU.
// It must return promptly and must not call back into the Tun's Close.
using TunEventFunc = std::function<void(const TunEvent&)>;

// The largest packet a TUN device hands over, with room to spare.
inline constexpr std::size_t kTunWholePacket = 65536 + 64;

class Tun {
 public:
  virtual ~Tun() = default;

  // Reads up to min(bufs.size(), BatchSize()) packets: packet i is written at
  // bufs[i][offset...] and its length (without the offset) goes to sizes[i].
  // Blocks until at least one packet is there or the device closes; after
  // Close it fails with Errc::Closed. A buffer of kTunWholePacket bytes or
  // more after the offset may be read into straight, saving a copy.
  virtual Result<std::size_t> Read(Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) = 0;
  // Writes bufs[i][offset...] (to each span's end) as one packet each and
  // gives how many were written.
  virtual Result<std::size_t> Write(Buffers bufs, std::size_t offset) = 0;
  // The most packets one Read yields.
  virtual std::size_t BatchSize() const = 0;
  virtual Result<int> MTU() = 0;
  virtual Result<std::string> Name() = 0;
  // Sets the receiver of link events (nullptr: none), replacing an earlier
  // one. The current state is reported at once as an Up or Down event.
  virtual void Events(TunEventFunc fn) = 0;
  // Closes the device; a blocked Read wakes. Safe to call twice.
  virtual Result<void> Close() = 0;
};

// Offered beside Tun by a device whose system may leave the TCP or UDP
// checksum of a packet it sends for the device to fill in (an offload): such
// a packet can be handed over and taken back as it is, its checksum field
// holding only the pseudo-header's sum. A path that gives packets back to
// the system with their bodies unchanged then never sums their bytes.
class PartialChecksums {
 public:
  virtual ~PartialChecksums() = default;
  // As Tun::Read, but an IPv4 TCP or UDP packet whose checksum is left
  // partial stays so, and partial[i] (true or false) says which.
  virtual Result<std::size_t> ReadPartial(Buffers bufs, std::span<std::size_t> sizes, std::span<bool> partial,
                                          std::size_t offset) = 0;
  // Writes one IPv4 TCP or UDP packet whose checksum is left partial.
  virtual Result<void> WritePartial(std::span<const std::uint8_t> pkt) = 0;
};

// Offered beside Tun by a device with queues of its own (each read and
// written apart, by a thread of its own): queue 0 is the one the calls of
// Tun and PartialChecksums use; the others stay detached, and the system
// hands them nothing, until AttachQueues. Once attached, the system hands
// each packet it sends to one queue: the queue that last wrote a packet of
// the same flow (either direction counts), or, for a flow no queue wrote
// yet, one picked by the flow's hash. So every attached queue must be read,
// and a reader of one queue sees its flows' packets only if the packets of
// those flows are written through it.
class TunQueues {
 public:
  virtual ~TunQueues() = default;
  // Attaches up to want queues in all (queue 0 included) and gives how many
  // are attached now; 1 when the device has no others.
  virtual Result<std::size_t> AttachQueues(std::size_t want) = 0;
  // As ReadPartial on queue q (partial may be empty: every checksum is then
  // completed, as Read does). One reader per queue at a time.
  virtual Result<std::size_t> ReadQueue(std::size_t q, Buffers bufs, std::span<std::size_t> sizes,
                                        std::span<bool> partial, std::size_t offset) = 0;
  // As Write and WritePartial, through queue q.
  virtual Result<std::size_t> WriteQueue(std::size_t q, Buffers bufs, std::size_t offset) = 0;
  virtual Result<void> WritePartialQueue(std::size_t q, std::span<const std::uint8_t> pkt) = 0;
};

// Offered beside Tun by a device of the system's own: the id the system knows
// its interface by (Windows: the interface LUID the tunnel library gives;
// Linux: the interface index), fixed for the device's life whatever it is
// named meanwhile. Addresses and routes go to the interface of this id.
class TunInterface {
 public:
  virtual ~TunInterface() = default;
  virtual std::uint64_t InterfaceID() const = 0;
};

// The interface id of a device; 0 for one that is not the system's (a test
// double, a wrapper).
inline std::uint64_t InterfaceOf(Tun& t) {
  auto* i = dynamic_cast<TunInterface*>(&t);
  return i ? i->InterfaceID() : 0;
}

// A TUN device created by name with this MTU, brought up.
Result<std::unique_ptr<Tun>> CreateTun(const std::string& name, int mtu);

}  // namespace velmo::wg
