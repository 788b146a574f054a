// The direct path: where the split device hands the packets of flows that do
// not use the tunnel. It carries them out of the physical adapter (through
// the Dialer) and gives back what the far ends answer as packets for the
// adapter, through out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "split/system.h"

namespace velmo::split {

class Direct {
 public:
  virtual ~Direct() = default;
  // One IPv4 packet of a direct flow (or a fragment of one). The path may
  // rewrite the bytes in place and keeps nothing of them, so the caller may
  // reuse its buffer at once. Called from the split device's readers and
  // resolver, possibly at once; never blocks on the network. partial: the
  // packet's TCP or UDP checksum is left for the adapter to fill in (its
  // field holds the pseudo-header's sum); given only when the environment
  // has outPartial.
  virtual void Inject(std::span<std::uint8_t> packet, bool partial) = 0;
  // Inject for a packet of a flow whose program is known (owner, its
  // process id; 0: not known): a path that bounds what one program may hold
  // at once (dials under way) counts it against that program.
  virtual void InjectOwned(std::span<std::uint8_t> packet, bool partial, std::uint32_t owner) {
    (void)owner;
    Inject(packet, partial);
  }
  // Packets to this address (host order) are the direct path's own: the
  // device hands them over at once, without a flow or an owner.
  virtual bool Claims(std::uint32_t dst) const {
    (void)dst;
    return false;
  }
  // UDP relays ended early to make room for a new flow.
  virtual std::uint64_t Evicted() const { return 0; }
  // Ends the path; later Inject calls are ignored.
  virtual void Close() = 0;
};

// What a direct path is built with.
struct DirectEnv {
  ContextPtr ctx;  // the split device's; cancelled when it closes
  int mtu = 0;
  std::shared_ptr<Dialer> dialer;
  // Writes one packet to the adapter; callable from any thread, beside
  // other writes (a flow's packets keep their order only when one thread
  // writes them), and skipped once the device has closed.
  std::function<void(std::span<const std::uint8_t>)> out;
  // The same for a packet whose checksum is left partial; empty when the
  // adapter cannot take such packets.
  std::function<void(std::span<const std::uint8_t>)> outPartial;
  Logger log;
  // The adapter's interface id (wg::InterfaceOf: the LUID on Windows, the
  // index on Linux), for routes of the path's own; 0: none to route into.
  std::uint64_t adapter = 0;
};

using DirectFactory = std::function<Result<std::unique_ptr<Direct>>(const DirectEnv&)>;

}  // namespace velmo::split
