// The cost of one change to a large route set, as a refresh or a hold change
// pays it under the session's change lock: the routes of the reply
// (routesOf) and the adapter's difference to them (SetRoutes), for 10k to
// 100k allowed prefixes; and a split session's bypass list of two addresses
// for each of 5,000 edges. The system under the adapter only counts, so the
// figures are ours alone. Prints and writes the median and worst of 11 runs.
//
//   build/src/session/session_routes_bench [OUT [MAX]]
//
// OUT defaults to build/bench/routes.txt; MAX, the largest route set, to
// 100,000.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "base/strings.h"
#include "netcfg/netcfg.h"
#include "session/routes.h"

using namespace velmo;
using Steady = std::chrono::steady_clock;

namespace {

// An IPv4 stack that takes every change and remembers none but the count.
class CountingSystem final : public netcfg::System {
 public:
  std::vector<netcfg::Route> table;  // what Routes gives
  std::size_t adds = 0, dels = 0;

  Result<std::vector<netcfg::Link>> Links() override {
    return std::vector<netcfg::Link>{
        {.luid = 1, .index = 1, .name = "vlmn0", .type = netcfg::kIfTypePropVirtual, .kind = "tun", .up = true, .ipv4 = true},
        {.luid = 2, .index = 2, .name = "eth0", .type = netcfg::kIfTypeEthernet, .kind = "veth", .up = true, .ipv4 = true}};
  }
  Result<netcfg::Settings> GetSettings(std::uint64_t) override { return netcfg::Settings{}; }
  Result<void> SetSettings(std::uint64_t, const netcfg::Settings&) override { return Ok(); }
  Result<void> SetAddresses(std::uint64_t, const Prefix&) override { return Ok(); }
  Result<std::vector<netcfg::Address>> Addresses() override {
    return std::vector<netcfg::Address>{{.luid = 2, .prefix = Prefix(IPAddr::V4(192, 168, 1, 20), 24)}};
  }
  Result<std::vector<netcfg::Route>> Routes() override { return table; }
  Result<std::vector<netcfg::Rule>> Rules() override { return std::vector<netcfg::Rule>{}; }
  Result<std::vector<netcfg::Route>> TableRoutes(std::uint32_t) override { return table; }
  Result<void> AddRoute(const netcfg::Route&) override {
    ++adds;
    return Ok();
  }
  Result<void> DeleteRoute(const netcfg::Route&) override {
    ++dels;
    return Ok();
  }
};

// n distinct /24 prefixes from 10.0.0.0 on, every other one, so that no
// two of them merge into a shorter prefix.
std::vector<Prefix> Prefixes(std::size_t n) {
  std::vector<Prefix> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t net = static_cast<std::uint32_t>((10u << 24) + (i << 9));
    out.emplace_back(IPAddr::V4(net), 24);
  }
  return out;
}

struct Figure {
  double median, worst;
};

template <class F>
Figure Time(F&& run) {
  std::vector<double> ms;
  for (int i = 0; i < 11; ++i) {
    auto t0 = Steady::now();
    run(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : VELMO_BENCH_OUT;
  const std::size_t max = argc > 2 ? std::stoul(argv[2]) : 100'000;
  std::ostringstream text;
  auto line = [&](const std::string& l) {
    std::cout << l << std::flush;
    text << l;
  };
  line("one change to a route set (median and worst of 11 runs, ms)\n");

  for (std::size_t n : {10'000u, 30'000u, 60'000u, 100'000u}) {
    if (n > max) break;
    std::vector<Prefix> base = Prefixes(n + 1);
    // Two replies that differ in one prefix: the last one of each.
    apitypes::ConnectResponse a, b;
    a.AllowedIPs.assign(base.begin(), base.end() - 1);
    b.AllowedIPs = a.AllowedIPs;
    b.AllowedIPs.back() = base.back();
    auto sys = std::make_shared<CountingSystem>();
    auto iface = netcfg::Configure(sys, 1, Prefix(IPAddr::V4(10, 77, 0, 2), 32), 1420, session::routesOf(a, {}, {}));
    if (!iface) {
      std::cerr << "configure: " << iface.error().Text() << "\n";
      return 1;
    }
    netcfg::Interface& routes = **iface;

    // SetRoutes alone, between the two lists.
    const auto ra = session::routesOf(a, {}, {}), rb = session::routesOf(b, {}, {});
    sys->adds = sys->dels = 0;
    Figure set = Time([&](int i) { (void)routes.SetRoutes(i % 2 ? ra : rb); });
    const std::size_t changes = (sys->adds + sys->dels) / 11;

    // A refresh with a held address inside one of the prefixes: the reply's
    // routes, then the difference.
    const std::vector<IPAddr> held = {base[n / 2].Addr()};
    Figure refresh = Time([&](int i) { (void)routes.SetRoutes(session::routesOf(i % 2 ? a : b, {}, held)); });

    // The same routes in the reverse order: nothing to change, but no run is
    // shared at either end, so the whole middle is hashed.
    const std::vector<Prefix> reversed(ra.rbegin(), ra.rend());
    Figure reorder = Time([&](int i) { (void)routes.SetRoutes(i % 2 ? ra : reversed); });

    line(Cat("prefixes=", n, " changes_per_run=", changes, " set_routes_median=", set.median,
             " set_routes_worst=", set.worst, " refresh_with_hold_median=", refresh.median,
             " refresh_with_hold_worst=", refresh.worst, " reordered_median=", reorder.median,
             " reordered_worst=", reorder.worst, "\n"));
  }

  // Split mode: the bypass list of 5,000 edges, their endpoints and probe
  // addresses, one of them moved.
  {
    auto sys = std::make_shared<CountingSystem>();
    sys->table.push_back({.dst = Prefix(IPAddr::V4(0u), 0), .luid = 2, .next_hop = IPAddr::V4(192, 168, 1, 1)});
    auto iface = netcfg::Configure(sys, 1, Prefix(IPAddr::V4(10, 77, 0, 2), 32), 1420, {});
    if (!iface) {
      std::cerr << "configure: " << iface.error().Text() << "\n";
      return 1;
    }
    auto* bypass = dynamic_cast<netcfg::Bypasser*>(iface->get());
    std::vector<IPAddr> kept;
    for (std::uint32_t e = 0; e < 5000; ++e) {
      kept.push_back(IPAddr::V4((100u << 24) + e * 2));
      kept.push_back(IPAddr::V4((100u << 24) + e * 2 + 1));
    }
    // The system's table holds the kept hosts as the first call left them.
    for (const IPAddr& ip : kept) sys->table.push_back({.dst = Prefix(ip, 32), .luid = 2, .next_hop = IPAddr::V4(192, 168, 1, 1)});
    auto first = Steady::now();
    (void)bypass->SetBypass(kept);
    double first_ms = std::chrono::duration<double, std::milli>(Steady::now() - first).count();
    std::vector<IPAddr> moved = kept;
    moved.back() = IPAddr::V4(101, 0, 0, 1);
    Figure change = Time([&](int i) { (void)bypass->SetBypass(i % 2 ? kept : moved); });
    line(Cat("bypass_hosts=", kept.size(), " first_ms=", first_ms, " one_change_median=", change.median,
             " one_change_worst=", change.worst, "\n"));
  }

  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  std::ofstream(out) << text.str();
  return 0;
}
