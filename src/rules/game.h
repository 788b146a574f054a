// The rule record of one game or app as the service sends it: its regions
// (server prefixes, ports, probe targets, location, exit preferences) and the
// backbone latency between pairs of them, with the checks of a valid record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::rules {

// Ports a region's servers use, both ends inclusive.
struct PortRange {
  std::string Proto;  // "udp" or "tcp"
  std::uint16_t From = 0;
  std::uint16_t To = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// Where to measure a region: "icmp" with an IP address, or "udp-echo" with an
// IP address and port.
struct ProbeTarget {
  std::string Address;
  std::string Method;

  Result<void> Validate() const;
  friend bool operator==(const ProbeTarget&, const ProbeTarget&) = default;
};

struct Location {
  double Lat = 0;
  double Lon = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

// Backbone latency between two regions; A is the smaller id in byte order.
struct BackboneLink {
  std::string A;
  std::string B;
  double Ms = 0;
  friend bool operator==(const BackboneLink&, const BackboneLink&) = default;
};

// The authoring side's description of a region's prefixes. It never comes
// with the rules the service sends; it only relaxes the non-strict check.
struct Selector {
  std::string Text;
};

struct Region {
  std::string ID;
  std::string Name;
  std::shared_ptr<const Selector> Select;  // never in JSON
  std::vector<Prefix> CIDRs;
  std::vector<PortRange> Ports;
  std::vector<ProbeTarget> Probes;
  std::optional<velmo::rules::Location> Location;
  std::vector<std::string> AvoidExitCountries;
  std::vector<std::string> FallbackExitCountries;
  friend bool operator==(const Region&, const Region&) = default;
};

struct Game {
  std::string ID;
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Icon;
  std::string Kind;  // "game" or "app"; empty counts as "game"
  std::map<std::string, std::vector<std::string>> Processes;  // platform -> process names
  std::map<std::string, std::vector<std::string>> Stores;     // store -> ids
  std::string Launcher;
  std::vector<std::string> Genres;
  std::vector<std::string> With;
  bool Whole = false;
  std::vector<velmo::rules::Region> Regions;
  std::vector<Prefix> Network;
  std::vector<BackboneLink> Backbone;
  std::int64_t Version = 0;
  std::string Hash;

  // The first region with exactly this id, or nullptr. The pointer lives as
  // long as this record is left unchanged.
  const velmo::rules::Region* Region(std::string_view id) const;
  // Backbone latency between two regions: 0 for equal ids, else the first
  // link stored with the smaller id as A; nullopt when no link is known.
  std::optional<double> BackboneMs(std::string_view a, std::string_view b) const;
  // The first rule of a valid record that this one breaks. Strict mode wants
  // prefixes on every region; otherwise a selector stands in for them.
  Result<void> Validate(bool strict) const;

  friend bool operator==(const Game&, const Game&) = default;
};

// At most four genres, each a known one, none twice.
Result<void> CheckGenres(const std::vector<std::string>& genres);

// A prefix fit for a rule record: valid, without host bits, not too broad and
// clear of the reserved ranges.
Result<void> checkPrefix(const Prefix& p);

// The id syntax: a lower-case letter or digit, then up to 62 lower-case
// letters, digits or hyphens.
bool MatchesID(std::string_view id);

}  // namespace velmo::rules
