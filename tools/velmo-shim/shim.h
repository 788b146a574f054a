// The packet logic of the lossy shim, free of sockets: for each datagram that
// passes between the client and the server, what is sent on, when and how.
// Loss is drawn independently for every datagram and every copy from one
// seeded generator, so a run is repeatable.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "antiloss/format.h"
#include "base/clock.h"

namespace velmo::shim {

struct Config {
  double loss_up = 0, loss_down = 0;  // drop probability per datagram, 0..1
  Duration delay_up{0}, delay_down{0};
  // Duplicate downstream data datagrams as an edge's copy layer would: a
  // copy dup_delay after the original, marked when the format has a mark.
  bool dup = false;
  Duration dup_delay = std::chrono::milliseconds(5);
  // Share (0..1) of copyable downstream datagrams that also go at once
  // through the relay socket, marked.
  double relay_share = 0;
  // Handshake messages and other non-data datagrams are never dropped.
  bool spare_handshakes = false;
  antiloss::Format format;
  std::uint64_t seed = 1;
};

enum class From : std::uint8_t {
  Client,       // on the listen socket: goes upstream
  Server,       // on the upstream socket: goes to the client
  RelayClient,  // the client's relay copies on the relay socket: go upstream
};

enum class Via : std::uint8_t { Upstream, Client, RelayToClient };

struct Action {
  Duration after{0};
  Via via = Via::Upstream;
  bool copy = false;      // a copy made here
  bool set_mark = false;  // set the copy mark on the sent bytes
  bool clear_mark = false;
};

struct Counters {
  std::uint64_t up_in = 0, up_drop = 0, up_out = 0;
  std::uint64_t down_in = 0, down_drop = 0, down_out = 0;
  std::uint64_t copies = 0, copy_drop = 0, relay_copies = 0, relay_drop = 0;
  std::uint64_t relay_in = 0, relay_in_drop = 0;
  // "key=value ..." on one line.
  std::string Text() const;
};

class Shim {
 public:
  explicit Shim(Config c);
  // Appends the sends that one datagram causes (none when it is lost).
  void Plan(From from, std::span<const std::uint8_t> d, std::vector<Action>& out);
  // Applies an action's mark changes to the bytes about to leave.
  static void Apply(const Action& a, std::span<std::uint8_t> d);
  const Counters& Count() const { return n_; }
  const Config& Conf() const { return c_; }

 private:
  bool Lost(double p);

  Config c_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
  Counters n_;
};

}  // namespace velmo::shim
