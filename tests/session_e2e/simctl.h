// The tests' side of velmo-sim: its control calls over HTTP, and UDP echo to
// the game servers it runs, which tells through which path a packet came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::e2e {

// One recorded API request.
struct Recorded {
  std::uint64_t seq = 0;
  std::string method, path, token;
  std::string body;  // as JSON text
  int status = 0;
};

// One gate's counters.
struct Gate {
  bool silent = false;
  std::uint64_t forwarded = 0, replies = 0, dropped = 0;
  std::int64_t first_reply_ns = 0;
};

class Sim {
 public:
  // base: the API's base address, "http://host:port".
  explicit Sim(std::string base);

  const std::string& Base() const { return base_; }
  // Drops the scripts, opens every gate, lists every edge; starts a new mark.
  Result<void> Reset();
  // Silences or opens a part of an edge ("endpoint", "alt_port", "probe",
  // "gateway", "all"); gives the simulator's time of the change (Unix ns).
  Result<std::int64_t> SetGate(const std::string& edge, const std::string& part, bool silent);
  Result<Gate> GateOf(const std::string& edge, const std::string& part);
  // Queues scripted answers (the JSON of an entry or of a list).
  Result<void> Script(const std::string& json);
  // The requests recorded after sequence number since.
  Result<std::vector<Recorded>> Requests(std::uint64_t since = 0);
  // The highest sequence number so far.
  std::uint64_t LastSeq();
  // The ids of the devices the service counts as connected (on an edge).
  Result<std::vector<std::string>> Connected();

 private:
  Result<std::string> call(const std::string& method, const std::string& path, const std::string& body);
  std::string base_;
  std::string host_;
  int port_ = 0;
};

// Sends UDP echo requests to target, one every 200 ms, until one is answered
// or tries run out; gives the address the server saw them from.
std::optional<AddrPort> EchoSeen(const AddrPort& target, int tries = 5);

// Waits until ready() or the limit; true when ready() held.
bool Eventually(const std::function<bool()>& ready, Duration limit, Duration step = std::chrono::milliseconds(50));

// Runs this test program again under velmo-sim with the scenario file, the
// same arguments following, and gives its exit status: a test program started
// without the simulator around it runs itself inside one.
int RunInsideSim(const std::string& sim, const std::string& scenario, int argc, char** argv);

}  // namespace velmo::e2e
