// The UDP side of the tunnel device. A Bind owns the sockets; the device opens
// it on a port, runs one thread per receive function and sends batches to one
// endpoint at a time. Wrappers (the packet-copy layer) implement the same
// interface around another Bind.
//
// Buffers are spans of the caller's own memory: nothing on the data path
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wg/bind/endpoint.h"

namespace velmo::wg {

// One batch of datagram buffers. Receiving: each span is the whole capacity of
// its buffer. Sending: each span is exactly one datagram.
using Buffers = std::span<const std::span<std::uint8_t>>;

// Fills up to bufs.size() datagrams (and no more than the bind's BatchSize):
// datagram i goes to bufs[i], its length to sizes[i] and its sender to eps[i].
// Blocks until at least one datagram arrived or the bind closed; after Close
// it fails with Errc::Closed. A datagram of length 0 (also one that a wrapper
// chose to drop by setting its size to 0) carries nothing and is skipped.
using ReceiveFunc = std::function<Result<std::size_t>(Buffers bufs, std::span<std::size_t> sizes, std::span<Endpoint> eps)>;

// Which datagrams a receive function may hand out before datagrams it read
// earlier. A bind that reads ahead offers each datagram of at most max_size
// bytes that waits there behind a larger one, once, and hands it out first
// when light answers true: only a datagram whose flow no earlier datagram
// can belong to may be let pass (the caller knows, after a look inside).
struct Ahead {
  std::size_t max_size = 0;
  std::function<bool(std::span<const std::uint8_t> datagram, const Endpoint& from)> light;
};

struct Opened {
  std::vector<ReceiveFunc> receivers;
  std::uint16_t port = 0;  // the actual port (the system's pick when 0 was asked)
};

class Bind {
 public:
  virtual ~Bind() = default;

  // Opens the sockets on port (0: any). A bind is open at most once at a time;
  // after Close it may be opened again.
  virtual Result<Opened> Open(std::uint16_t port) = 0;
  // Closes the sockets. Receivers blocked in a receive function wake and fail
  // with Errc::Closed. Safe to call when not open.
  virtual Result<void> Close() = 0;
  // Sets the firewall mark of outgoing datagrams (0 clears it).
  virtual Result<void> SetMark(std::uint32_t mark) = 0;
  // Sends every datagram of bufs to ep, in order. Buffers may be changed by a
  // wrapper before they leave (the copy layer marks them).
  virtual Result<void> Send(Buffers bufs, const Endpoint& ep) = 0;
  // An endpoint from "host:port" text with a numeric address ("1.2.3.4:5",
  // "[::1]:5").
  virtual Result<Endpoint> ParseEndpoint(std::string_view text) = 0;
  // The most datagrams one receive call fills or one Send should carry.
  virtual std::size_t BatchSize() const = 0;
  // Lets the receive functions of later Opens hand datagrams out ahead
  // (Ahead); an empty light stops it. A bind that keeps the order it read
  // in keeps the default, Errc::Unsupported; so does a wrapper that changes
  // datagrams before the caller sees them.
  virtual Result<void> SetAhead(Ahead ahead) {
    (void)ahead;
    return Fail(Errc::Unsupported, "bind: datagrams ahead: not supported");
  }
  // Marks the datagrams of this bind's sockets, also of those it opens later,
  // for the game queue (traffic class DSCP 46, queue priority 6), or clears
  // the mark. A bind whose system marks packets another way (a policy of the
  // system's own) keeps the default: Errc::Unsupported.
  virtual Result<void> SetGamePriority(bool on) {
    (void)on;
    return Fail(Errc::Unsupported, "bind: game priority: not supported");
  }
};

inline constexpr int kGameDSCP = 46;
inline constexpr int kGamePriority8021 = 6;

}  // namespace velmo::wg
