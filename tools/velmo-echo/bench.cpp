// velmo-probe-bench: round trips of the UDP echo and ICMP echo probers to one
// responder, as "key=value" lines for bench.sh.
//   velmo-probe-bench [--udp HOST:PORT] [--icmp IP] [--count N] [--interval-us N]
#include <cstdio>
#include <cstring>
#include <string>

#include "base/context.h"
#include "base/strings.h"
#include "probe/dial.h"
#include "probe/icmpecho.h"
#include "probe/run.h"
#include "probe/udpecho.h"

using namespace velmo;

namespace {

// The summary holds milliseconds and the line shows microseconds, so a median of 0.25 ms prints as
// median_us=250.0. The error field is added only when r failed, after whatever figures the same
// run gave.
void Print(const char* what, const std::string& network, const probe::Summary& s, const Result<void>& r) {
  std::printf("%s network=%s sent=%d received=%d median_us=%.1f p99_us=%.1f mean_us=%.1f min_us=%.1f%s%s\n", what,
              network.c_str(), s.Sent, s.Received, s.MedianMs * 1000, s.P99Ms * 1000, s.MeanMs * 1000, s.MinMs * 1000,
              r ? "" : " error=", r ? "" : Quote(r.error().Text()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string udp, icmp;
  int count = 1000;
  long interval_us = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--udp") udp = v;
    else if (k == "--icmp") icmp = v;
    else if (k == "--count") count = std::atoi(v.c_str());
    else if (k == "--interval-us") interval_us = std::atol(v.c_str());
    else {
      std::fprintf(stderr, "velmo-probe-bench: unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  probe::RunConfig cfg;
  cfg.Count = count;
  cfg.Interval = std::chrono::microseconds(interval_us);
  cfg.Timeout = std::chrono::seconds(1);
  auto ctx = Context::Background();
  int rc = 0;
  // The two probers run one after the other, so neither adds load to the other's round trips. A
  // failed dial ends the program at once, while a failed measurement still prints its line, sets
  // the exit code to 1 and lets the ICMP run go ahead.
  if (!udp.empty()) {
    auto p = probe::DialUDPEcho(*ctx, udp, 64);
    if (!p) {
      std::fprintf(stderr, "velmo-probe-bench: %s\n", p.error().Text().c_str());
      return 1;
    }
    std::string net = (*p)->Connection().Network();
    auto [s, r] = probe::Measure(*ctx, **p, nullptr, cfg);
    Print("udp-echo", net, s, r);
    if (!r) rc = 1;
  }
  if (!icmp.empty()) {
    auto ip = IPAddr::Parse(icmp);
    if (!ip) {
      std::fprintf(stderr, "velmo-probe-bench: %s\n", ip.error().Text().c_str());
      return 2;
    }
    auto c = probe::DialICMPFrom(*ip);
    if (!c) {
      std::fprintf(stderr, "velmo-probe-bench: %s\n", c.error().Text().c_str());
      return 1;
    }
    // The name has to be read before the next statement, which moves the connection into the
    // prober.
    std::string net = (*c)->Network();
    auto p = probe::NewICMPEcho(std::move(*c), !ip->Unmap().Is4(), 56);
    if (!p) return 1;
    auto [s, r] = probe::Measure(*ctx, **p, nullptr, cfg);
    Print("icmp-echo", net, s, r);
    if (!r) rc = 1;
  }
  return rc;
}
