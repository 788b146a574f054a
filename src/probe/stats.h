// The samples of a probe run and their statistics.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"

namespace velmo::probe {

// The fate of one request. A late reply keeps its round trip but is Lost.
struct Sample {
  std::uint64_t Seq = 0;
  WallTime SentAt{};
  Duration RTT{};
  bool Lost = false;
};

// Statistics of a set of samples, in milliseconds and percent.
struct Summary {
  int Sent = 0;
  int Received = 0;
  double LossPct = 0;
  double MinMs = 0;
  double MeanMs = 0;
  double MedianMs = 0;
  double P95Ms = 0;
  double P99Ms = 0;
  double MaxMs = 0;
  double StdDevMs = 0;
  double JitterMs = 0;  // mean difference between successive answered values
  int Spikes = 0;       // answered values above the median plus 30 ms
  friend bool operator==(const Summary&, const Summary&) = default;
};

// Samples in any order; they are taken in the order of their numbers.
Summary Summarize(std::vector<Sample> samples);

// Counters of a run's receiving side. JSON keys: replies, late, unmatched,
// timeouts, rejected and errors (the last two left out when empty).
struct RecvStats {
  std::uint64_t Replies = 0;    // matched to a pending request
  std::uint64_t Late = 0;       // of those, after the time-out
  std::uint64_t Unmatched = 0;  // sequence number not pending
  std::uint64_t Timeouts = 0;   // receive windows without any datagram
  std::map<std::string, std::uint64_t> Rejected;  // refused datagrams per error text
  std::map<std::string, std::uint64_t> Errors;    // other passing failures per error text
  friend bool operator==(const RecvStats&, const RecvStats&) = default;
};

// Samples gathered from a run's callback, in the order added.
class Collector {
 public:
  void Add(const Sample& s);
  std::vector<Sample> Samples() const;
  probe::Summary Summary() const;

 private:
  mutable std::mutex mu_;
  std::vector<Sample> samples_;
};

}  // namespace velmo::probe
