// JSON visitor of Stats, for the records that carry it. Include only from .cpp
// files: it brings in the JSON library.
#pragma once

#include "antiloss/options.h"
#include "base/jsonx.h"

namespace velmo::antiloss {

template <class IO>
void Visit(IO& io, Stats& s) {
  io("copies", s.Copies);
  io("pairs", s.Pairs);
  io("rescued", s.Rescued);
  io("singles", s.Singles);
  io("relay_copies", s.RelayCopies, json::kOmitEmpty);
  io("relay_first", s.RelayFirst, json::kOmitEmpty);
  io("relay_only", s.RelayOnly, json::kOmitEmpty);
}

}  // namespace velmo::antiloss
