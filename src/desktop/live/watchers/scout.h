// The scout: from the player's own network, measures the candidate addresses
// the service names and sends them with the edge measurements just made. At
// most once every kScoutEvery, never while a live session runs or a start
// brings one up, only with both tokens. The run goes on App::spawn and
// measures the targets kAtOnce (base/bounded.h) at a time; a target that
// fails, also one this computer could not measure (Errc::Exhausted), is left
// out of the report.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apitypes/network.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "routing/metrics.h"

namespace velmo::desktop {

class App;
struct Hooks;
struct NetworkView;

inline constexpr Duration kScoutEvery = std::chrono::minutes(30);
inline constexpr Duration kScoutLimit = std::chrono::seconds(60);

// Measures an address given as text directly (ICMP echo, no chosen source).
using ScoutMeasure = std::function<Result<routing::Metrics>(const Context&, const std::string& addr)>;

// The report's edge part: the answering edges of the view, in its order.
std::vector<apitypes::EdgeProbe> scoutEdges(const NetworkView& v);

// Starts a scout run on a thread of the App's when one is due; returns at once.
void scout(App& app, std::shared_ptr<const NetworkView> v, ScoutMeasure measure);

// plugScout (app.h) gives the App's scout hook, where unset, this scout with
// direct ICMP measurement.

}  // namespace velmo::desktop
