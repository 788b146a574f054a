// Benchmark: setting many allowed prefixes on one peer of the device, as a
// typed change and as configuration text (parse, then apply). Prints one
// line per case: the median and worst of the runs, in seconds.
//
//   velmo-wg-allowedips-bench [N] [RUNS]   (defaults 40000 and 7)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "wg/bind/mem.h"
#include "wg/device.h"
#include "wg/protocol/keys.h"
#include "wg/tun/mem.h"
#include "wg/control/uapi.h"

using namespace velmo;

namespace {

// n distinct /32 prefixes from base.
std::vector<Prefix> Prefixes(std::size_t n, std::uint32_t base) {
  std::vector<Prefix> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t a = base + static_cast<std::uint32_t>(i) * 7;
    out.emplace_back(IPAddr::V4(a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255), 32);
  }
  return out;
}

// One device on an in-memory network and the key of the single peer that the changes address. The
// peer is not on the device until a change naming it is applied. net must stay declared before
// dev, whose initializer takes a bind from it.
struct Bench {
  std::shared_ptr<wg::MemNet> net = wg::MemNet::New();
  wg::Device dev{std::make_shared<wg::MemTun>(), net->NewBind(IPAddr::V4(10, 0, 0, 1)), wg::DeviceLogger{}};
  wg::Key peer = wg::PublicKeyOf(wg::GeneratePrivateKey());

  // The private key is set here so that its cost stays out of the timed changes.
  Bench() {
    wg::DeviceChange c;
    c.private_key = wg::GeneratePrivateKey();
    if (!dev.Apply(c)) std::abort();
  }
  wg::DeviceChange Change(const std::vector<Prefix>& ips, bool replace) const {
    wg::DeviceChange c;
    auto& p = c.peers.emplace_back();
    p.public_key = peer;
    p.replace_allowed_ips = replace;
    p.allowed_ips = ips;
    return c;
  }
  // The same change as Change makes, as text for wg::ParseSet. It has no "set=1" line, because the
  // parser gets only what follows that line.
  std::string Text(const std::vector<Prefix>& ips, bool replace) const {
    std::string s = Cat("public_key=", wg::KeyToHex(peer), "\n", replace ? "replace_allowed_ips=true\n" : "");
    for (const auto& p : ips) s += Cat("allowed_ip=", p, "\n");
    return s;
  }
};

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy because it sorts. With 7 runs the median is t[3], the middle one; with an even
// number it is the upper of the two middle ones.
void Report(const char* name, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%-44s median %.4f s  worst %.4f s\n", name, t[t.size() / 2], t.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  auto first = Prefixes(n, 0x0A000000), second = Prefixes(n, 0x64000000);
  std::printf("allowed prefixes on one peer: %zu /32 prefixes, %d runs\n", n, runs);

  std::vector<double> typed_new, typed_replace, typed_add, text_replace, text_add, view;
  for (int r = 0; r < runs; ++r) {
    Bench b;
    // Built ahead of the timing, so the typed cases measure Apply alone.
    auto c1 = b.Change(first, true), c2 = b.Change(second, true), c3 = b.Change(first, false);
    // The order matters, as each case starts from what the one before left: a new peer, then n
    // prefixes to replace, then n to add to, then 2n to print.
    typed_new.push_back(Seconds([&] { (void)b.dev.Apply(c1); }));
    typed_replace.push_back(Seconds([&] { (void)b.dev.Apply(c2); }));
    typed_add.push_back(Seconds([&] { (void)b.dev.Apply(c3); }));  // n onto n
    view.push_back(Seconds([&] { (void)wg::FormatGet(*b.dev.View()); }));

    // A second device, filled untimed with the first set, gives the text cases the same start as
    // typed_replace had.
    Bench t;
    (void)t.dev.Apply(t.Change(first, true));
    std::string s2 = t.Text(second, true), s3 = t.Text(first, false);
    auto apply_text = [&](const std::string& s) {
      auto c = wg::ParseSet(s, t.dev.View()->obfuscation);
      if (!c || !t.dev.Apply(*c)) std::abort();
    };
    text_replace.push_back(Seconds([&] { apply_text(s2); }));
    text_add.push_back(Seconds([&] { apply_text(s3); }));
  }
  Report("typed: onto a new peer", typed_new);
  Report("typed: replacing as many", typed_replace);
  Report("typed: added onto as many (2n in all)", typed_add);
  Report("text: replacing as many (parse + apply)", text_replace);
  Report("text: added onto as many (parse + apply)", text_add);
  Report("view and get text of 2n prefixes", view);
  return 0;
}
