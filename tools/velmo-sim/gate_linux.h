// UDP gates in userspace: a gate listens on a front address and passes each
// datagram on to a backend from a socket of its own per sender, and the
// backend's answers back to that sender from the front address. A silent gate
// drops everything in both directions; a delay holds back what goes to the
// backend. A sink gate hands what it receives to a function instead, which
// may inject it into another gate as if its sender had sent it there.
//
// All gates of one network namespace run on one loop thread that lives in
// that namespace, so that every socket it opens belongs there. The loop also
// runs other work in the namespace on request (Run).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::sim {

struct GateCounters {
  bool silent = false;
  std::uint64_t forwarded = 0;
  std::uint64_t replies = 0;
  std::uint64_t dropped = 0;
  std::int64_t first_reply_ns = 0;  // Unix ns; 0: none since the last mark
  std::int64_t last_reply_ns = 0;
};

class GateLoop {
 public:
  // A loop inside the namespace /var/run/netns/NAME; an empty name keeps the
  // caller's namespace.
  static Result<std::unique_ptr<GateLoop>> Start(const std::string& netns);
  ~GateLoop();
  GateLoop(const GateLoop&) = delete;
  GateLoop& operator=(const GateLoop&) = delete;

  // Runs fn on the loop's thread, inside the namespace, and waits for it.
  Result<void> Run(const std::function<Result<void>()>& fn);

  // A new gate; gives its number.
  Result<std::size_t> Add(const AddrPort& front, const AddrPort& backend, Duration delay);
  // Called on the loop's thread with each datagram and its sender.
  using Sink = std::function<void(const AddrPort& from, std::vector<std::uint8_t> datagram)>;
  Result<std::size_t> AddSink(const AddrPort& front, Sink sink);
  // Passes a datagram on as if its sender had sent it to one of these gates:
  // the one whose socket for that sender was used last, else the first. It
  // is silenced, delayed and counted as that gate's own traffic. Any thread.
  void Inject(std::vector<std::size_t> gates, const AddrPort& from, std::vector<std::uint8_t> datagram);
  void SetSilent(std::size_t gate, bool silent);
  GateCounters Counters(std::size_t gate) const;
  // Forgets every gate's first reply.
  void Mark();

 private:
  struct Gate;
  struct Flow;
  struct Due;
  struct Impl;

  GateLoop();
  void Loop();
  Result<std::size_t> add(const AddrPort& front, const AddrPort& backend, Duration delay, Sink sink);

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace velmo::sim
