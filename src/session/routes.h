// The session's pure pieces: the endpoints of a reply and the one to start
// on, the routes of routed mode, the peer of a reply, and the health round's
// time-out and loss counting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "apitypes/apitypes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "transport/peer.h"

namespace velmo::session {

// The index of the endpoint that last answered a health round, shared by
// every session of the process: the next session, a failover and a change of
// edge start there when the reply has it.
extern std::atomic<std::int32_t> portHint;

// The reply's endpoint, then the same address on alt_port when that is set
// and differs from the endpoint's port.
std::vector<AddrPort> endpointsOf(const apitypes::ConnectResponse& reply);

// portHint when the reply has that many endpoints, else 0.
std::size_t startPort(const apitypes::ConnectResponse& reply);

// The prefixes of list that the IPv4 tunnel can carry, in their order, as
// IPv4 prefixes (a mapped one unmapped) with their host bits cleared; how
// many were left out (IPv6, invalid) comes back in *skipped.
std::vector<Prefix> carried(const std::vector<Prefix>& list, std::size_t* skipped = nullptr);

// The routes of routed mode: the reply's allowed prefixes that the tunnel
// carries less the held addresses (a prefix that holds one is replaced, in
// its place, by the pieces around it), then the blocked prefixes that the
// reply does not allow; IPv4 only, host bits cleared.
std::vector<Prefix> routesOf(const apitypes::ConnectResponse& reply, const std::vector<Prefix>& block,
                             const std::vector<IPAddr>& held);

// The tunnel's peer of a connect reply: the edge's key, endpoint and
// keepalive, the reply's allowed prefixes, its obfuscation and copy options.
transport::Peer PeerOf(const apitypes::ConnectResponse& reply);

// Copy options of a reply: absent without antiloss parameters (a relay alone
// asks for nothing); else the delay asked for, 600 bytes, 400 copies per
// second, and the relay's endpoint when there is one.
std::optional<antiloss::Options> antilossOf(const std::optional<apitypes::AntilossParams>& antiloss,
                                            const std::optional<apitypes::RelayParams>& relay);

// The reply's peer with its endpoint replaced by the one at index (which the
// caller keeps below the number of endpoints).
transport::Peer peerOf(const apitypes::ConnectResponse& reply, std::size_t index);

// Refuses a reply that the tunnel cannot carry out: a keep-alive interval
// outside 0..65535 seconds, a copy delay outside 0..kMaxCopyDelayMs
// (Errc::Protocol). Every reply a session adopts,
// at the start, a refresh or a failover, passes this first.
Result<void> checkReply(const apitypes::ConnectResponse& reply);

// Whether the service plainly refused a request: the error chain holds an
// answer with an HTTP status from 400 to 499, or an error record of the
// service's own under any status. Any other failure of a request that was
// sent (no answer, a cut or malformed one, a success without what it needs,
// a 5xx without the service's record, as a gateway in front of it answers)
// may have reached it.
bool refusedByService(const Error& err);

// The sorted copy of a list of addresses.
std::vector<IPAddr> sortedAddrs(std::vector<IPAddr> list);

// The longest one edge measurement of a start, refresh or failover takes:
// the edge list and two waves of kAtOnce edges (each at most 25 echoes
// 10 ms apart and the last one's 700 ms time-out).
inline constexpr Duration kMeasureLimit = std::chrono::seconds(4);

// The time an edge measurement may take on ctx: kMeasureLimit, or a third of
// what is left of the caller's deadline when that is less, so that the
// connect request and the adapter keep the rest.
Duration measureBudget(const Context& ctx);

// Health probing.
inline constexpr Duration kProbeInterval = std::chrono::milliseconds(100);
inline constexpr std::size_t kProbeSize = 64;
inline constexpr Duration kRelaySilence = std::chrono::milliseconds(700);
inline constexpr Duration kFailoverLimit = std::chrono::seconds(10);
inline constexpr Duration kFailoverPause = std::chrono::seconds(2);
inline constexpr Duration kDialPause = std::chrono::seconds(1);
// The disconnect after a connect request that its caller abandoned.
inline constexpr Duration kAbandonedDisconnect = std::chrono::seconds(10);
// The least time Close's disconnect gets, however little its caller has left.
inline constexpr Duration kCloseDisconnect = std::chrono::seconds(2);
// The longest delay of a packet's copy taken from a reply.
inline constexpr std::int64_t kMaxCopyDelayMs = 1000;

// The time-out of one health probe: 3 round trips of the edge (ms), within
// 0.5 s and 2 s; an unknown round trip (0) gives 0.5 s.
Duration healthTimeout(double rtt_ms);

// "the device got another tunnel address": a failover's reply carries another
// tunnel address than the session's.
Error errReaddressed();
bool isReaddressed(const Error& e);

// The loss counting of one health round. Only the round's answer handler
// touches misses and seen; Answered is read by the health task afterwards.
struct HealthRound {
  HealthRound(Duration fail_after, Duration connect_timeout, std::size_t index)
      : failAfter(fail_after), connectTimeout(connect_timeout), index(index) {}

  enum class Verdict { None, FirstAnswer, Lost };
  // One probe's report: Lost when the misses in a row reach the limit (the
  // count starts again), FirstAnswer at the round's first answer.
  Verdict Note(bool lost);

  const Duration failAfter;
  const Duration connectTimeout;
  const std::size_t index;  // the endpoint in use when the round began
  int misses = 0;
  bool seen = false;
  std::atomic<bool> answered{false};
};

}  // namespace velmo::session
