// ICMP echo answered by the simulator in place of a namespace's kernel, for
// a path that should look far away without a traffic shaper: echo requests
// to chosen addresses come back after their delay, and a share of them is
// lost, spread evenly over the requests; requests to any other address of the
// namespace are answered at once, as the kernel would. Starting it switches
// the kernel's own answers off in that namespace
// (net.ipv4.icmp_echo_ignore_all), so the namespace must be one of the
// simulator's own. One thread reads the requests and sends the answers when
// they are due.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "testing/netns.h"

namespace velmo::sim {

// How one address answers.
struct PingPath {
  Duration Delay{};
  double LossPct = 0;  // 0 to 100
};

// Whether the n-th request (from 0) on a path that loses loss_pct percent is
// lost: every request that carries the running share of losses over the next
// whole number.
bool PingLost(std::uint64_t n, double loss_pct);

class PingEcho {
 public:
  static Result<std::unique_ptr<PingEcho>> Start(const testing::Netns& ns, std::map<IPAddr, PingPath> paths);
  ~PingEcho();
  PingEcho(const PingEcho&) = delete;
  PingEcho& operator=(const PingEcho&) = delete;

  // Echo requests answered and lost on purpose so far.
  std::uint64_t Answered() const { return answered_.load(); }
  std::uint64_t Lost() const { return lost_.load(); }

 private:
  struct Due;
  PingEcho() = default;
  void loop();

  int fd_ = -1, stop_ = -1;
  std::map<IPAddr, PingPath> paths_;
  std::map<IPAddr, std::uint64_t> seen_;  // requests per delayed address; the loop's alone
  std::atomic<std::uint64_t> answered_{0}, lost_{0};
  std::thread thread_;
};

}  // namespace velmo::sim
