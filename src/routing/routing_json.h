// JSON visitors of Metrics and Path, for the records that carry them. Include
// only from .cpp files: it brings in the JSON library.
//
// Records embed Metrics flat, beside their own keys: io.Embed(r.Metrics).
#pragma once

#include "base/jsonx.h"
#include "routing/metrics.h"
#include "routing/path.h"

namespace velmo::routing {

template <class IO>
void Visit(IO& io, Metrics& m) {
  io("rtt_ms", m.RTTMs);
  io("jitter_ms", m.JitterMs);
  io("loss_pct", m.LossPct);
  io("p95_ms", m.P95Ms, json::kOmitEmpty);
}

template <class IO>
void Visit(IO& io, Path& p) {
  io("hops", p.Hops);
  io("cost", p.Cost);
}

}  // namespace velmo::routing
