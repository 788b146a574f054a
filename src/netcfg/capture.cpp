// Whether another adapter's routes capture the traffic ahead of the tunnel's
// half-default routes, and how many addresses a set of prefixes covers.
#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/strings.h"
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

namespace {

// The tables whose routes are looked at before the main table's half-default
// routes, with the prefix length each rule passes over: the general rules
// ahead of the first one that reads the main table with its /1 routes.
Result<std::vector<std::pair<std::uint32_t, int>>> tablesAhead(System& sys) {
  auto rules = sys.Rules();
  if (!rules) return Fail(rules.error());
  std::vector<Rule> order = *rules;
  std::stable_sort(order.begin(), order.end(), [](const Rule& a, const Rule& b) { return a.priority < b.priority; });
  std::vector<std::pair<std::uint32_t, int>> out;
  for (const Rule& r : order) {
    if (!r.general || r.table == kLocalTable) continue;
    if (r.table == kMainTable) {
      if (r.suppress_prefixlen < 1) break;  // the half-default routes are reached here
      continue;
    }
    out.emplace_back(r.table, r.suppress_prefixlen);
  }
  return out;
}

}  // namespace

Result<Captor> capturedBy(System& sys, std::uint64_t tunnel) {
  auto routes = sys.Routes();
  if (!routes) return Fail(routes.error());
  auto links = sys.Links();
  if (!links) return Fail(links.error());
  auto ahead_tables = tablesAhead(sys);
  if (!ahead_tables) return Fail(ahead_tables.error());
  std::map<std::uint64_t, const Link*> by_luid;
  for (const Link& l : *links) by_luid.emplace(l.luid, &l);

  struct Row {
    Prefix dst;
    std::uint64_t luid;
    std::uint64_t metric;
    bool first = false;  // from a table consulted before the main table
  };
  std::vector<Row> rows;
  auto usable = [&](const Route& r) -> const Link* {
    if (!r.dst.IsValid() || !r.dst.Addr().Is4()) return nullptr;
    auto it = by_luid.find(r.luid);
    if (it == by_luid.end() || !it->second->up || !it->second->ipv4) return nullptr;
    return it->second;
  };
  for (const Route& r : *routes)
    if (const Link* l = usable(r)) rows.push_back({r.dst.Masked(), r.luid, std::uint64_t{r.metric} + l->metric});
  // A table consulted first takes what it holds ahead of any main-table
  // route, whatever the metric and also with a default route.
  for (const auto& [table, suppress] : *ahead_tables) {
    auto t = sys.TableRoutes(table);
    if (!t) return Fail(Cat("route table ", table), t.error());
    for (const Route& r : *t)
      if (const Link* l = usable(r); l && r.dst.Bits() > suppress)
        rows.push_back({r.dst.Masked(), r.luid, std::uint64_t{r.metric} + l->metric, true});
  }

  // The tunnel's own metric for each half-default prefix it holds.
  const auto& half = halfDefaultRoutes();
  std::vector<std::optional<std::uint64_t>> ours(half.size());
  for (const Row& r : rows) {
    if (r.luid != tunnel || r.first) continue;
    for (std::size_t i = 0; i < half.size(); ++i)
      if (r.dst == half[i] && (!ours[i] || r.metric < *ours[i])) ours[i] = r.metric;
  }

  std::map<std::uint64_t, std::vector<Prefix>> counted;  // by LUID, so ties go to the smaller one
  std::vector<Prefix> all;
  for (const Row& r : rows) {
    if (r.luid == tunnel || (!r.first && r.dst.Bits() < 1)) continue;
    bool ahead = true;
    for (std::size_t i = 0; i < half.size() && !r.first; ++i)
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
