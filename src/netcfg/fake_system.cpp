#include "netcfg/fake_system.h"

#include <algorithm>

#include "base/strings.h"

namespace velmo::netcfg {
namespace {

IPAddr Hop(const IPAddr& a) { return a.IsValid() ? a : IPAddr::V4(0u); }

bool SameKey(const Route& a, const Route& b) {
  return a.dst == b.dst && a.luid == b.luid && Hop(a.next_hop) == Hop(b.next_hop);
}

std::string Text(const Route& r) { return Cat(r.dst, " on ", r.luid, " via ", Hop(r.next_hop)); }

}  // namespace

Link& FakeSystem::AddLink(std::uint64_t luid, std::string name, std::uint32_t metric, std::uint32_t type,
                          std::string description) {
  Link l;
  l.luid = luid;
  l.index = static_cast<std::uint32_t>(luid);
  l.name = std::move(name);
  l.description = std::move(description);
  l.type = type;
  l.up = true;
  l.ipv4 = true;
  l.metric = metric;
  links.push_back(std::move(l));
  return links.back();
}

void FakeSystem::AddRow(std::string_view dst, std::uint64_t luid, std::string_view next_hop, std::uint32_t metric) {
  Route r;
  r.dst = Prefix::Parse(dst).value();
  r.luid = luid;
  if (!next_hop.empty()) r.next_hop = IPAddr::Parse(next_hop).value();
  r.metric = metric;
  routes.push_back(r);
}

std::vector<std::string> FakeSystem::RoutesOn(std::uint64_t luid) const {
  std::vector<std::string> out;
  for (const Route& r : routes)
    if (r.luid == luid) out.push_back(Cat(r.dst, " via ", Hop(r.next_hop)));
  return out;
}

Result<void> FakeSystem::Injected(const std::string& op, const Prefix* dst) const {
  if (auto it = fail.find(op); it != fail.end()) return Fail(it->second);
  if (dst)
    if (auto it = fail.find(Cat(op, " ", *dst)); it != fail.end()) return Fail(it->second);
  return Ok();
}

Link* FakeSystem::Find(std::uint64_t luid) {
  auto it = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.luid == luid; });
  return it == links.end() ? nullptr : &*it;
}

Result<std::vector<Link>> FakeSystem::Links() {
  std::lock_guard lock(mu_);
  if (auto r = Injected("Links"); !r) return Fail(r.error());
  return links;
}

Result<Settings> FakeSystem::GetSettings(std::uint64_t luid) {
  std::lock_guard lock(mu_);
  if (auto r = Injected("GetSettings"); !r) return Fail(r.error());
  Link* l = Find(luid);
  if (!l || !l->ipv4) return Fail(Errc::NotFound, "element not found");
  auto it = settings.find(luid);
  if (it != settings.end()) return it->second;
  return Settings{1500, true, l->metric};
}

Result<void> FakeSystem::SetSettings(std::uint64_t luid, const Settings& s) {
  std::lock_guard lock(mu_);
  if (auto r = Injected("SetSettings"); !r) return r;
  Link* l = Find(luid);
  if (!l || !l->ipv4) return Fail(Errc::NotFound, "element not found");
  settings[luid] = s;
  l->metric = s.metric;
  return Ok();
}

Result<void> FakeSystem::SetAddresses(std::uint64_t luid, const Prefix& address) {
  std::lock_guard lock(mu_);
  if (auto r = Injected("SetAddresses"); !r) return r;
  if (!Find(luid)) return Fail(Errc::NotFound, "element not found");
  std::erase_if(addresses, [&](const Address& a) { return a.luid == luid; });
  addresses.push_back(Address{luid, address, false, DadState::Preferred});
  return Ok();
}

Result<std::vector<Address>> FakeSystem::Addresses() {
  std::lock_guard lock(mu_);
  if (auto r = Injected("Addresses"); !r) return Fail(r.error());
  return addresses;
}

Result<std::vector<Route>> FakeSystem::Routes() {
  std::lock_guard lock(mu_);
  if (auto r = Injected("Routes"); !r) return Fail(r.error());
  return routes;
}

Result<std::vector<Rule>> FakeSystem::Rules() {
  std::lock_guard lock(mu_);
  if (auto r = Injected("Rules"); !r) return Fail(r.error());
  return rules;
}

Result<std::vector<Route>> FakeSystem::TableRoutes(std::uint32_t table) {
  std::lock_guard lock(mu_);
  if (auto r = Injected("TableRoutes"); !r) return Fail(r.error());
  if (table == kMainTable) return routes;
  auto it = tables.find(table);
  return it == tables.end() ? std::vector<Route>{} : it->second;
}

Result<void> FakeSystem::AddRoute(const Route& r) {
  std::lock_guard lock(mu_);
  if (auto e = Injected("AddRoute", &r.dst); !e) return e;
  if (!Find(r.luid)) return Fail(Errc::NotFound, "element not found");
  // As rtnetlink refuses them (the IPv4 table holds no other family).
  if (!r.dst.IsValid() || !r.dst.Addr().Is4()) return Fail(Errc::Invalid, "not an IPv4 prefix");
  if (r.dst.Masked() != r.dst) return Fail(Errc::Invalid, "Invalid prefix for given prefix length");
  for (const Route& x : routes)
    if (SameKey(x, r)) return Fail(Errc::Exists, "the object already exists");
  routes.push_back(r);
  changes.push_back("add " + Text(r));
  return Ok();
}

Result<void> FakeSystem::DeleteRoute(const Route& r) {
  std::lock_guard lock(mu_);
  if (auto e = Injected("DeleteRoute", &r.dst); !e) return e;
  auto it = std::find_if(routes.begin(), routes.end(), [&](const Route& x) { return SameKey(x, r); });
  if (it == routes.end()) return Fail(Errc::NotFound, "element not found");
  routes.erase(it);
  changes.push_back("del " + Text(r));
  return Ok();
}

}  // namespace velmo::netcfg
