/*
 * Judges a reply's routes by when each last carried traffic. Both list functions use the same
 * freshness test, so anyStale is true exactly when keepList would leave a route out.
 */
#include "desktop/live/route_state.h"

#include "base/strings.h"

namespace velmo::desktop {

std::string routeKey(std::string_view game, std::string_view region) { return Cat(game, "/", region); }

namespace {

// A route with no entry in seen counts as stale, just like one last seen exactly 90 s ago.
bool Fresh(const std::map<std::string, MonoTime>& seen, const std::string& key, MonoTime now) {
  auto it = seen.find(key);
  return it != seen.end() && now - it->second < kStaleAfter;
}

}  // namespace

std::vector<apitypes::AppTarget> keepList(const apitypes::ConnectResponse& reply,
                                          const std::map<std::string, MonoTime>& seen, MonoTime now) {
  std::vector<apitypes::AppTarget> keep;
  for (const auto& r : reply.Apps)
    if (Fresh(seen, routeKey(r.Game, r.Region), now)) keep.push_back({r.Game, r.Region, {}});
  return keep;
}

bool anyStale(const apitypes::ConnectResponse& reply, const std::map<std::string, MonoTime>& seen, MonoTime now) {
  for (const auto& r : reply.Apps)
    if (!Fresh(seen, routeKey(r.Game, r.Region), now)) return true;
  return false;
}

}  // namespace velmo::desktop
