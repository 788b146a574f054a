// The cost of Subtract on large lists, as a refresh or a hold change pays it
// under the session's change lock: routed prefixes less the held or blocked
// ones. Prints and writes the median and worst of 5 runs per case.
//
//   build/src/rules/rules_prefixset_bench [OUT]
//
// OUT defaults to build/bench/prefixset.txt.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "rules/prefixset.h"

using namespace velmo;
using Steady = std::chrono::steady_clock;

namespace {

// n /24 prefixes from 10.0.0.0 on, `step` /24s apart (step 2 keeps any two
// from merging).
std::vector<Prefix> Nets24(std::size_t n, std::uint32_t first, std::uint32_t step) {
  std::vector<Prefix> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(IPAddr::V4((10u << 24) + ((first + static_cast<std::uint32_t>(i) * step) << 8)), 24);
  return out;
}

// One host inside each of the first n /24s of Nets24(…, 0, 2).
std::vector<Prefix> HostsIn(std::size_t n) {
  std::vector<Prefix> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.emplace_back(IPAddr::V4((10u << 24) + (static_cast<std::uint32_t>(i * 2) << 8) + 77), 32);
  return out;
}

std::vector<Prefix> Shuffled(std::vector<Prefix> v) {
  std::shuffle(v.begin(), v.end(), std::mt19937(56));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out = argc > 1 ? argv[1] : VELMO_BENCH_OUT;
  std::ostringstream text;
  auto line = [&](const std::string& l) {
    std::cout << l << std::flush;
    text << l;
  };
  line("Subtract(a, b) on large lists (median and worst of 5 runs, ms)\n");

  struct Case {
    const char* what;
    std::vector<Prefix> a, b;
  };
  const Case cases[] = {
      // b mostly outside a, every other /24 of it inside.
      {"3,000 /24 less 100,000 /24", Nets24(3000, 0, 2), Nets24(100'000, 0, 1)},
      // A host cut out of each prefix.
      {"50,000 /24 less 50,000 /32", Nets24(50'000, 0, 2), HostsIn(50'000)},
      {"100,000 /24 less 100,000 /32", Nets24(100'000, 0, 2), HostsIn(100'000)},
      // The same, in no order.
      {"100,000 /24 less 100,000 /32, both shuffled", Shuffled(Nets24(100'000, 0, 2)), Shuffled(HostsIn(100'000))},
      // Disjoint lists interleaved: nothing is cut.
      {"100,000 /24 less 100,000 other /24", Nets24(100'000, 0, 2), Nets24(100'000, 1, 2)},
      // b holds a whole: nothing is left.
      {"100,000 /24 less the same 100,000 /24", Nets24(100'000, 0, 2), Nets24(100'000, 0, 2)},
      // One short prefix in b covers every prefix of a.
      {"100,000 /24 less 10.0.0.0/8 and 99,999 /32", Nets24(100'000, 0, 2), [] {
         auto b = HostsIn(99'999);
         b.emplace_back(IPAddr::V4(10, 0, 0, 0), 8);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    std::vector<double> ms;
    std::size_t size = 0;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Steady::now();
      size = rules::Subtract(c.a, c.b).size();
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    line(Cat(c.what, ": ", size, " prefixes left, median ", FormatDouble(ms[2]), " ms, worst ",
             FormatDouble(ms.back()), " ms\n"));
  }

  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  std::ofstream(out) << text.str();
  return 0;
}
