// Configure and the adapter's configuration: on-link routes, interface
// metric, bypass host routes and the capture test.
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/strings.h"
#include "netcfg/netcfg.h"
#include "netcfg/record.h"

namespace velmo::netcfg {
namespace {

const IPAddr& OnLink() {
  static const IPAddr zero = IPAddr::V4(0u);
  return zero;
}

// The old entries missing from the new list (old order) and the new entries
// missing from the old list (new order, each once). A refresh of a large
// route set changes a few routes: the run both lists share at each end is
// passed over in one walk, only what lies between is hashed, and the shared
// runs are looked through once for a middle entry that they hold as well.
// Linear in the lists' lengths.
std::pair<std::vector<Prefix>, std::vector<Prefix>> Diff(const std::vector<Prefix>& old_list,
                                                         const std::vector<Prefix>& new_list) {
  std::size_t head = 0;
  while (head < old_list.size() && head < new_list.size() && old_list[head] == new_list[head]) ++head;
  std::size_t old_end = old_list.size(), new_end = new_list.size();
  while (old_end > head && new_end > head && old_list[old_end - 1] == new_list[new_end - 1]) --old_end, --new_end;
  using Set = std::unordered_set<Prefix>;
  Set olds(old_list.begin() + static_cast<std::ptrdiff_t>(head), old_list.begin() + static_cast<std::ptrdiff_t>(old_end));
  Set news(new_list.begin() + static_cast<std::ptrdiff_t>(head), new_list.begin() + static_cast<std::ptrdiff_t>(new_end));
  // A prefix of the shared runs is on both sides whatever the middle says.
  Set kept;
  if (!olds.empty() || !news.empty()) {
    auto look = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i)
        if (olds.contains(old_list[i]) || news.contains(old_list[i])) kept.insert(old_list[i]);
    };
    look(0, head);
    look(old_end, old_list.size());
  }
  std::vector<Prefix> del, add;
  for (std::size_t i = head; i < old_end; ++i)
    if (!news.contains(old_list[i]) && !kept.contains(old_list[i])) del.push_back(old_list[i]);
  Set added;
  for (std::size_t i = head; i < new_end; ++i)
    if (!olds.contains(new_list[i]) && !kept.contains(new_list[i]) && added.insert(new_list[i]).second)
      add.push_back(new_list[i]);
  return {del, add};
}

// The IPv4 prefixes of a list with their host bits cleared ("10.9.9.7/24"
// is 10.9.9.0/24), each once, in the list's order; the others (IPv6, mapped
// or unset ones: the adapter is configured for IPv4 alone) are counted in
// *left_out.
std::vector<Prefix> IPv4Prefixes(const std::vector<Prefix>& list, std::size_t* left_out) {
  std::vector<Prefix> out;
  out.reserve(list.size());
  std::unordered_set<Prefix> seen;
  for (const Prefix& p : list) {
    if (!p.IsValid() || !p.Addr().Is4()) {
      ++*left_out;
      continue;
    }
    if (seen.insert(p.Masked()).second) out.push_back(p.Masked());
  }
  return out;
}

class SystemIface final : public Interface, public Metricer, public Bypasser, public Capturer {
 public:
  SystemIface(std::shared_ptr<System> sys, std::uint64_t luid, std::shared_ptr<RouteRecord> record, Logger log)
      : sys_(std::move(sys)), luid_(luid), record_(std::move(record)), log_(log.Discards() ? DefaultLogger() : log) {}

  Result<void> SetRoutes(const std::vector<Prefix>& list) override {
    std::size_t left_out = 0;
    const std::vector<Prefix> prefixes = IPv4Prefixes(list, &left_out);
    if (left_out > 0) log_.Warn("netcfg: routes that are not IPv4 left out", {{"count", left_out}});
    auto [del, add] = Diff(routes_, prefixes);
    for (const Prefix& p : del) {
      auto r = sys_->DeleteRoute(Route{p, luid_, OnLink(), 0});
      if (!r && r.error().Code() != Errc::NotFound) return Fail(Cat("delete route ", p), r.error());
    }
    for (const Prefix& p : add) {
      auto r = sys_->AddRoute(Route{p, luid_, OnLink(), 0});
      if (!r && r.error().Code() != Errc::Exists) return Fail(Cat("route ", p), r.error());
    }
    routes_ = prefixes;
    return Ok();
  }

  Result<void> SetMetric(std::uint32_t metric) override {
    auto s = sys_->GetSettings(luid_);
    if (!s) return Fail(s.error());
    s->auto_metric = false;
    s->metric = metric;
    return sys_->SetSettings(luid_, *s);
  }

  Result<Physical> SetBypass(const std::vector<IPAddr>& addresses, Physical* found) override {
    auto phys = defaultRoute(*sys_, luid_);
    if (!phys) return Fail(phys.error());
    if (found) *found = *phys;

    std::vector<Prefix> hosts;
    std::vector<IPAddr> left_out;
    for (const IPAddr& a : addresses) {
      IPAddr ip = a.Unmap();
      if (ip.Is4() && !ip.IsUnspecified()) hosts.push_back(Prefix(ip, 32));
      else if (!ip.Is4()) left_out.push_back(ip);
    }
    // The caller repeats its list every few seconds: what was left out is
    // told once, and again only when it changes.
    std::sort(left_out.begin(), left_out.end());
    left_out.erase(std::unique(left_out.begin(), left_out.end()), left_out.end());
    if (!left_out.empty() && left_out != bypass_left_out_)
      log_.Warn("netcfg: bypass addresses that are not IPv4 left out", {{"count", left_out.size()}});
    bypass_left_out_ = std::move(left_out);
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());

    if (!bypass_.empty() && (phys->LUID != via_.LUID || phys->NextHop != via_.NextHop)) {
      for (const Prefix& p : bypass_) (void)sys_->DeleteRoute(Route{p, via_.LUID, via_.NextHop, 0});
      bypass_.clear();
    }

    auto [del, add] = Diff(bypass_, hosts);
    for (const Prefix& p : del) {
      auto r = sys_->DeleteRoute(Route{p, phys->LUID, phys->NextHop, 0});
      if (!r && r.error().Code() != Errc::NotFound) return Fail(Cat("delete bypass ", p), r.error());
    }
    // What may be on the system by the end of this call is recorded before
    // it is changed: a crash in between leaves a record to put it right.
    std::vector<Route> planned, taking;
    for (const Prefix& p : add) planned.push_back(Route{p, phys->LUID, phys->NextHop, 0});
    if (!add.empty()) Persist(planned, {});
    // The system's routes by destination, read once for all the hosts added.
    std::optional<std::unordered_map<Prefix, std::vector<Route>>> table;
    for (const Prefix& p : add) {
      if (!table) {
        table.emplace();
        if (auto t = sys_->Routes())
          for (Route& r : *t) (*table)[r.dst].push_back(std::move(r));
      }
      static const std::vector<Route> none;
      const auto same = table->find(p);
      for (const Route& other : same != table->end() ? same->second : none) {
        if (other.luid == luid_ || other.luid == phys->LUID) continue;
        taking.push_back(other);
        Persist(planned, taking);
        if (sys_->DeleteRoute(other)) Displace(other);
      }
      auto r = sys_->AddRoute(Route{p, phys->LUID, phys->NextHop, 0});
      if (!r && r.error().Code() != Errc::Exists) return Fail(Cat("bypass ", p), r.error());
    }
    via_ = *phys;
    bypass_ = std::move(hosts);
    std::vector<Prefix> released;
    for (const auto& [p, _] : displaced_)
      if (!std::binary_search(bypass_.begin(), bypass_.end(), p)) released.push_back(p);
    for (const Prefix& p : released) Restore(p);
    Persist({}, {});
    return *phys;
  }

  Result<Captor> CapturedBy() override { return capturedBy(*sys_, luid_); }

  Result<void> Close() override {
    auto r = SetRoutes({});
    for (const Prefix& p : bypass_) (void)sys_->DeleteRoute(Route{p, via_.LUID, via_.NextHop, 0});
    bypass_.clear();
    while (!displaced_.empty()) Restore(displaced_.begin()->first);
    if (record_) (void)record_->Clear();
    return r;
  }

 private:
  // Other adapters' routes to a bypassed host are deleted while the host is
  // kept off the tunnel and put back once it no longer is.
  void Displace(const Route& r) {
    auto& list = displaced_[r.dst];
    if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
  }
  void Restore(const Prefix& p) {
    auto it = displaced_.find(p);
    if (it == displaced_.end()) return;
    for (const Route& r : it->second) (void)sys_->AddRoute(r);
    displaced_.erase(it);
  }

  // Saves what this configuration has changed outside the adapter, with
  // what it is about to change; a record that cannot be saved is no reason
  // to stop, but said: without it a killed run's changes stay.
  void Persist(const std::vector<Route>& adding, const std::vector<Route>& taking) {
    if (!record_) return;
    RecordedRoutes rec{BootStamp(), adding, taking};
    for (const Prefix& p : bypass_) rec.added.push_back(Route{p, via_.LUID, via_.NextHop, 0});
    for (const auto& [_, list] : displaced_) rec.removed.insert(rec.removed.end(), list.begin(), list.end());
    if (rec.added.empty() && rec.removed.empty()) {
      (void)record_->Clear();
      return;
    }
    if (auto saved = record_->Save(EncodeRecordedRoutes(rec)); !saved)
      log_.Warn("netcfg: route record not saved", {{"error", saved.error()}});
  }

  std::shared_ptr<System> sys_;
  std::uint64_t luid_;
  std::shared_ptr<RouteRecord> record_;
  Logger log_;
  std::vector<Prefix> routes_;  // on-link routes last applied
  std::vector<Prefix> bypass_;  // host prefixes last bypassed
  Physical via_;                // the adapter and next hop of those
  std::vector<IPAddr> bypass_left_out_;  // the last list's addresses that are not IPv4, sorted
  std::map<Prefix, std::vector<Route>> displaced_;
};

}  // namespace

Result<std::unique_ptr<Interface>> Configure(std::shared_ptr<System> sys, std::uint64_t luid, const Prefix& address,
                                             std::uint32_t mtu, const std::vector<Prefix>& routes,
                                             std::shared_ptr<RouteRecord> record, Logger log) {
  auto links = sys->Links();
  if (!links) return Fail(links.error());
  auto it = std::find_if(links->begin(), links->end(), [&](const Link& l) { return l.luid == luid; });
  // The id comes from the device itself; its interface is a virtual one on
  // both systems (a Wintun adapter, a Linux TUN device).
  if (luid == 0 || it == links->end() || it->type != kIfTypePropVirtual)
    return Fail(Errc::Invalid, "netcfg: not the tunnel's adapter");

  if (auto r = sys->SetAddresses(luid, address); !r) return Fail("address", r.error());
  auto s = sys->GetSettings(luid);
  if (!s) return Fail(s.error());
  s->mtu = mtu;
  s->auto_metric = false;
  s->metric = 0;
  if (auto r = sys->SetSettings(luid, *s); !r) return Fail("interface settings", r.error());

  auto iface = std::make_unique<SystemIface>(std::move(sys), luid, std::move(record), std::move(log));
  if (auto r = iface->SetRoutes(routes); !r) return Fail(r.error());
  return iface;
}

}  // namespace velmo::netcfg
