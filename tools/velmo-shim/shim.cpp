/*
 * Decides the fate of each datagram without touching a socket. Plan classifies it, draws losses,
 * updates the counters and appends Actions; the caller then runs Apply on the bytes of each before
 * sending. The draws share one generator, so their order is part of what makes a seed repeatable.
 */
#include "shim.h"

#include "base/strings.h"

namespace velmo::shim {

std::string Counters::Text() const {
  return Cat("up_in=", up_in, " up_drop=", up_drop, " up_out=", up_out, " down_in=", down_in, " down_drop=", down_drop,
             " down_out=", down_out, " copies=", copies, " copy_drop=", copy_drop, " relay_copies=", relay_copies,
             " relay_drop=", relay_drop, " relay_in=", relay_in, " relay_in_drop=", relay_in_drop);
}

// The seed is read from c_, not from the moved-from c; this relies on c_ being declared before
// rng_.
Shim::Shim(Config c) : c_(std::move(c)), rng_(c_.seed) {}

// A zero p takes no draw. Draws stay below 1, so p = 1 loses everything.
bool Shim::Lost(double p) { return p > 0 && uni_(rng_) < p; }

void Shim::Plan(From from, std::span<const std::uint8_t> d, std::vector<Action>& out) {
  const auto& f = c_.format;
  bool data = f.Classify(d) == antiloss::Kind::Transport;
  bool spared = c_.spare_handshakes && !data;
  switch (from) {
    case From::Client:
    case From::RelayClient: {
      bool relay = from == From::RelayClient;
      ++(relay ? n_.relay_in : n_.up_in);
      if (!spared && Lost(c_.loss_up)) {
        ++(relay ? n_.relay_in_drop : n_.up_drop);
        return;
      }
      // Counts both inputs: up_out = up_in + relay_in - up_drop - relay_in_drop.
      ++n_.up_out;
      out.push_back({c_.delay_up, Via::Upstream});
      return;
    }
    case From::Server: {
      ++n_.down_in;
      // Decided before the original's loss draw, so a copy can survive its lost original.
      bool copyable = (c_.dup || c_.relay_share > 0) && f.Copyable(d, antiloss::kObserveMaxSize);
      bool mark = copyable && f.HasMark();
      if (!spared && Lost(c_.loss_down)) {
        ++n_.down_drop;
      } else {
        ++n_.down_out;
        out.push_back({c_.delay_down, Via::Client, false, false, mark});
      }
      if (!copyable) return;
      // Share and loss are separate draws: 0.5 and 0.2 let 0.4 of copyable datagrams through.
      if (c_.relay_share > 0 && uni_(rng_) < c_.relay_share) {
        if (Lost(c_.loss_down)) {
          ++n_.relay_drop;
        } else {
          ++n_.relay_copies;
          out.push_back({c_.delay_down, Via::RelayToClient, true, mark, false});
        }
      }
      if (c_.dup) {
        if (Lost(c_.loss_down)) {
          ++n_.copy_drop;
        } else {
          ++n_.copies;
          out.push_back({c_.delay_down + c_.dup_delay, Via::Client, true, mark, false});
        }
      }
      return;
    }
  }
}

void Shim::Apply(const Action& a, std::span<std::uint8_t> d) {
  if (d.empty()) return;
  if (a.set_mark) antiloss::Format::SetMark(d);
  if (a.clear_mark) antiloss::Format::ClearMark(d);
}

}  // namespace velmo::shim
