// Records of learning a game's servers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "routing/metrics.h"

namespace velmo::apitypes {

// A server seen; equal when address, port and protocol are equal.
struct LearnedTarget {
  AddrPort Addr;
  std::string Proto;  // "udp" or "tcp"
  friend bool operator==(const LearnedTarget&, const LearnedTarget&) = default;
};

struct LearnRequest {
  std::string Name;
  std::string Process;
  std::string Kind;
  std::string Game;
  std::vector<LearnedTarget> Targets;  // written as null when none
  bool Live = false;
  friend bool operator==(const LearnRequest&, const LearnRequest&) = default;
};

struct ExitMeasure {
  std::string Exit;
  std::string City;
  bool Measured = false;
  routing::Metrics Metrics;
  friend bool operator==(const ExitMeasure&, const ExitMeasure&) = default;
};

struct LearnedNet {
  velmo::Prefix Prefix;
  std::string City;
  std::string Provider;
  friend bool operator==(const LearnedNet&, const LearnedNet&) = default;
};

struct LearnResponse {
  std::string Game;
  std::string Name;
  std::string Region;
  std::vector<velmo::Prefix> Prefixes;
  bool Ready = false;  // final; until then ask again by the game id
  std::vector<ExitMeasure> Exits;
  std::string Best;
  std::vector<LearnedNet> Added;
  std::int64_t Waiting = 0;
  friend bool operator==(const LearnResponse&, const LearnResponse&) = default;
};

}  // namespace velmo::apitypes
