/*
 * Maps the rule records to their JSON keys and answers lookups on a loaded Game. The Visit
 * templates nest: Game's reaches Region's, which reaches those of ports, probes and location.
 * Region and BackboneMs scan their lists from the front, so the first match wins.
 */
#include "rules/game.h"

#include "base/jsonx.h"

namespace velmo::rules {

using json::kOmitEmpty;

template <class IO>
void Visit(IO& io, PortRange& r) {
  io("proto", r.Proto);
  io("from", r.From);
  io("to", r.To);
}

template <class IO>
void Visit(IO& io, ProbeTarget& r) {
  io("address", r.Address);
  io("method", r.Method);
}

template <class IO>
void Visit(IO& io, Location& r) {
  io("lat", r.Lat);
  io("lon", r.Lon);
}

template <class IO>
void Visit(IO& io, BackboneLink& r) {
  io("a", r.A);
  io("b", r.B);
  io("ms", r.Ms);
}

// Select is not visited, so a region read from JSON carries no selector. Keys without kOmitEmpty
// are written even when their value is empty.
template <class IO>
void Visit(IO& io, Region& r) {
  io("id", r.ID);
  io("name", r.Name);
  io("cidrs", r.CIDRs);
  io("ports", r.Ports, kOmitEmpty);
  io("probes", r.Probes, kOmitEmpty);
  io("location", r.Location, kOmitEmpty);
  io("avoid_exit_countries", r.AvoidExitCountries, kOmitEmpty);
  io("fallback_exit_countries", r.FallbackExitCountries, kOmitEmpty);
}

template <class IO>
void Visit(IO& io, Game& r) {
  io("id", r.ID);
  io("name", r.Name);
  io("aliases", r.Aliases, kOmitEmpty);
  io("icon", r.Icon, kOmitEmpty);
  io("kind", r.Kind, kOmitEmpty);
  io("processes", r.Processes, kOmitEmpty);
  io("stores", r.Stores, kOmitEmpty);
  io("launcher", r.Launcher, kOmitEmpty);
  io("genres", r.Genres, kOmitEmpty);
  io("with", r.With, kOmitEmpty);
  io("whole", r.Whole, kOmitEmpty);
  io("regions", r.Regions);
  io("network", r.Network, kOmitEmpty);
  io("backbone", r.Backbone, kOmitEmpty);
  io("version", r.Version);
  io("hash", r.Hash);
}

const Region* Game::Region(std::string_view id) const {
  for (const auto& r : Regions)
    if (r.ID == id) return &r;
  return nullptr;
}

std::optional<double> Game::BackboneMs(std::string_view a, std::string_view b) const {
  // Equal ids give 0 without a check that such a region exists.
  if (a == b) return 0.0;
  // Links are stored with the smaller id as A, so the pair is put in that order first: ("us",
  // "eu") is looked up as A "eu", B "us". A link stored the other way round would not be found.
  if (b < a) std::swap(a, b);
  for (const auto& l : Backbone)
    if (l.A == a && l.B == b) return l.Ms;
  return std::nullopt;
}

}  // namespace velmo::rules

VELMO_JSON(velmo::rules::PortRange)
VELMO_JSON(velmo::rules::ProbeTarget)
VELMO_JSON(velmo::rules::BackboneLink)
VELMO_JSON(velmo::rules::Region)
VELMO_JSON(velmo::rules::Game)
