// velmo-echo: a responder of the UDP echo protocol and of ICMP echo on a TUN
// device, with programmable misbehaviour per listen address, for tests and
// benchmarks inside network namespaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::echo {

// How one listener answers.
struct Behaviour {
  std::chrono::nanoseconds delay{};  // answer this long after the request
  std::uint64_t drop_every = 0;      // leave every Nth request unanswered
  std::uint64_t spike_every = 0;     // answer every Nth request after spike instead of delay
  std::chrono::nanoseconds spike{};
  double drop_rate = 0;              // leave a request unanswered with this chance
  bool silent = false;               // never answer
  bool observed = false;             // UDP: type 2 replies with the sender's address
  bool wrong_session = false;        // change the session in the reply
  bool bad_magic = false;            // UDP: spoil the reply's magic
  bool short_reply = false;          // UDP: cut the reply to 63 bytes
  int type = -1;                     // UDP: this value in the reply's type byte
};

struct Listener {
  enum Kind { UDP, TUN } kind = UDP;
  std::string where;  // "host:port" for UDP, the device name for TUN
  Behaviour how;
};

struct Options {
  std::vector<Listener> listeners;
  std::uint64_t seed = 1;
  bool verbose = false;
};

extern const char* const kUsage;

// "10ms", "1.5s", "250us", "0".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
Result<Listener> ParseListener(Listener::Kind kind, std::string_view desc);
// Gives an empty listener list for --help.
Result<Options> ParseArgs(int argc, char** argv, bool& help);

// Whether the nth request (counting from 1) of a listener goes unanswered.
bool Drops(const Behaviour& b, std::uint64_t nth, std::mt19937_64& rng);

// The UDP reply to a request, or empty when the datagram is no request.
std::vector<std::uint8_t> UDPReply(const Behaviour& b, std::vector<std::uint8_t> req, const AddrPort& from);

// The IP packet answering an ICMP echo request packet (IPv4 or IPv6), or
// empty when the packet is something else.
std::vector<std::uint8_t> ICMPReply(const Behaviour& b, const std::vector<std::uint8_t>& pkt);

}  // namespace velmo::echo
