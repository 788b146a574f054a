// Whether another adapter's routes capture the traffic ahead of the tunnel's
// half-default routes, and how many addresses a set of prefixes covers.
#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "netcfg/netcfg.h"

namespace velmo::netcfg {

const std::vector<Prefix>& halfDefaultRoutes() {
  static const std::vector<Prefix> routes = {Prefix(IPAddr::V4(0, 0, 0, 0), 1), Prefix(IPAddr::V4(128, 0, 0, 0), 1)};
  return routes;
}

std::uint64_t covered(const std::vector<Prefix>& prefixes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // [first, end)
  for (const Prefix& p : prefixes) {
    if (!p.IsValid() || !p.Addr().Is4()) continue;
    std::uint64_t first = p.Masked().Addr().As4();
    ranges.emplace_back(first, first + (std::uint64_t{1} << (32 - p.Bits())));
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t total = 0, start = 0, end = 0;
  bool open = false;
  for (auto [first, last] : ranges) {
    if (open && first <= end) {
      end = std::max(end, last);
      continue;
    }
    if (open) total += end - start;
    start = first;
    end = last;
    open = true;
  }
  if (open) total += end - start;
  return total;
}

Result<Captor> capturedBy(System& sys, std::uint64_t tunnel) {
  auto routes = sys.Routes();
  if (!routes) return Fail(routes.error());
  auto links = sys.Links();
  if (!links) return Fail(links.error());
  std::map<std::uint64_t, const Link*> by_luid;
  for (const Link& l : *links) by_luid.emplace(l.luid, &l);

  struct Row {
    Prefix dst;
    std::uint64_t luid;
    std::uint64_t metric;
  };
  std::vector<Row> rows;
  for (const Route& r : *routes) {
    if (!r.dst.IsValid() || !r.dst.Addr().Is4()) continue;
    auto it = by_luid.find(r.luid);
    if (it == by_luid.end() || !it->second->up || !it->second->ipv4) continue;
    rows.push_back({r.dst.Masked(), r.luid, std::uint64_t{r.metric} + it->second->metric});
  }

  // The tunnel's own metric for each half-default prefix it holds.
  const auto& half = halfDefaultRoutes();
  std::vector<std::optional<std::uint64_t>> ours(half.size());
  for (const Row& r : rows) {
    if (r.luid != tunnel) continue;
    for (std::size_t i = 0; i < half.size(); ++i)
      if (r.dst == half[i] && (!ours[i] || r.metric < *ours[i])) ours[i] = r.metric;
  }

  std::map<std::uint64_t, std::vector<Prefix>> counted;  // by LUID, so ties go to the smaller one
  std::vector<Prefix> all;
  for (const Row& r : rows) {
    if (r.luid == tunnel || r.dst.Bits() < 1) continue;
    bool ahead = true;
    for (std::size_t i = 0; i < half.size(); ++i)
      if (r.dst == half[i] && ours[i] && r.metric >= *ours[i]) ahead = false;
    if (!ahead) continue;
    counted[r.luid].push_back(r.dst);
    all.push_back(r.dst);
  }
  if (covered(all) <= (std::uint64_t{1} << 31)) return Captor{};

  std::uint64_t best_luid = 0, best = 0;
  for (const auto& [luid, prefixes] : counted) {
    std::uint64_t n = covered(prefixes);
    if (n > best) {
      best = n;
      best_luid = luid;
    }
  }
  const Link& l = *by_luid.at(best_luid);
  return Captor{l.index, l.name};
}

}  // namespace velmo::netcfg
