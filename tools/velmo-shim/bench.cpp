// velmo-antiloss-bench: what the copy layer buys and costs.
//
// 1. Through the shim with independent loss in each direction, a game-like
//    stream (small datagrams at a fixed rate, both ways at once) through our
//    tunnel, with copies off and on: the loss the receiving programs see and
//    the process CPU time per packet.
// 2. The copy layer alone over a bind that discards: CPU time per datagram of
//    its send path (copies on against pass-through) and of its receive path
//    (observing against no configuration).
//
// Figures go to the file given with --out; nothing is asserted.
#include <sys/resource.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include "antiloss/bind.h"
#include "antiloss/testutil.h"
#include "base/strings.h"
#include "testbed.h"

using namespace velmo;
using namespace std::chrono_literals;

namespace {

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

awg::Params GameObfuscation() {
  awg::Params p;
  p.Jc = 4;
  p.Jmin = 40;
  p.Jmax = 70;
  p.S1 = 20;
  p.S2 = 40;
  p.S3 = 16;
  p.S4 = 8;
  p.H1 = "1000-1999";
  p.H2 = "2000-2999";
  p.H3 = "3000-3999";
  p.H4 = "4000-4999";
  return p;
}

struct TunnelRun {
  bool ok = false;
  std::string error;
  std::size_t sent = 0, down = 0, up = 0;
  double cpu_us_per_packet = 0;
  antiloss::Stats client, server;
  std::string shim;
};

TunnelRun RunTunnel(bool copies, double loss_pct, std::size_t n, Duration interval, std::uint64_t seed) {
  TunnelRun out;
  shimtest::Options o;
  o.shim_bin = VELMO_SHIM_BIN;
  o.obfuscation = GameObfuscation();
  o.shim_args = {"--loss-up", FormatDouble(loss_pct), "--loss-down", FormatDouble(loss_pct), "--seed", Cat(seed)};
  if (copies) {
    o.client_copies = antiloss::Defaults();
    o.server_copies = antiloss::Defaults();
  }
  auto tb = shimtest::Testbed::Start(o);
  if (!tb) {
    out.error = tb.error().Text();
    return out;
  }
  auto& t = **tb;
  if (auto h = t.Handshake(60s); !h) {
    out.error = h.error().Text();
    return out;
  }
  double cpu0 = CpuSeconds();
  auto [down, up] = t.Both(n, 200, interval);
  double cpu = CpuSeconds() - cpu0;
  std::this_thread::sleep_for(1200ms);
  out.sent = n;
  out.down = down;
  out.up = up;
  out.cpu_us_per_packet = cpu * 1e6 / static_cast<double>(2 * n);
  if (auto s = t.Client().Stats()) out.client = s->Antiloss;
  if (auto s = t.Server().Stats()) out.server = s->Antiloss;
  if (auto sh = t.StopShim()) out.shim = *sh;
  out.ok = true;
  return out;
}

// A bind that discards what is sent and receives one prepared datagram per
// call, each with the next counter.
class NullBind final : public wg::Bind {
 public:
  explicit NullBind(std::vector<std::uint8_t> d) : d_(std::move(d)) {}
  Result<wg::Opened> Open(std::uint16_t) override {
    wg::Opened o;
    o.receivers.push_back([this](wg::Buffers b, std::span<std::size_t> sz, std::span<wg::Endpoint> eps) {
      std::memcpy(b[0].data(), d_.data(), d_.size());
      std::uint64_t c = ++counter_;
      std::memcpy(b[0].data() + 8 + 8, &c, 8);
      sz[0] = d_.size();
      eps[0] = wg::Endpoint(AddrPort(IPAddr::V4(192, 0, 2, 1), 51820));
      return Result<std::size_t>(1);
    });
    return o;
  }
  Result<void> Close() override { return Ok(); }
  Result<void> SetMark(std::uint32_t) override { return Ok(); }
  Result<void> Send(wg::Buffers b, const wg::Endpoint&) override {
    sent_ += b.size();
    return Ok();
  }
  Result<wg::Endpoint> ParseEndpoint(std::string_view t) override {
    auto ap = AddrPort::Parse(t);
    if (!ap) return Fail(ap.error());
    return wg::Endpoint(*ap);
  }
  std::size_t BatchSize() const override { return 1; }
  std::atomic<std::uint64_t> sent_{0};

 private:
  std::vector<std::uint8_t> d_;
  std::uint64_t counter_ = 0;
};

struct Micro {
  double send_pass_ns = 0, send_copies_ns = 0, recv_pass_ns = 0, recv_observe_ns = 0;
  double paced_pass_ns = 0, paced_observe_ns = 0;
  std::uint64_t copies = 0;
};

Micro RunMicro(std::size_t n) {
  Micro m;
  // 200 bytes of payload in a transport message: 8 junk + 16 header + 208
  // padded + 16 tag.
  auto d = antiloss::test::Data(8, 16 + 208 + 16, 1, 4000);
  auto inner = std::make_shared<NullBind>(d);
  auto bind = antiloss::Bind::New(inner);
  auto p = GameObfuscation();
  wg::Endpoint edge(AddrPort(IPAddr::V4(192, 0, 2, 1), 51820));
  std::vector<std::uint8_t> buf = d;
  std::span<std::uint8_t> one(buf);

  // The copy queue holds 1,024 copies; the loop lets the sender task keep up
  // (sleeping, which costs no CPU time) so that no copy is dropped.
  auto send_loop = [&] {
    double c0 = CpuSeconds();
    for (std::size_t i = 0; i < n; ++i) {
      (void)bind->Send(wg::Buffers(&one, 1), edge);
      if ((i & 127) == 0)
        while (bind->Queued() > 512) std::this_thread::sleep_for(20us);
    }
    return c0;
  };
  double c0 = send_loop();
  m.send_pass_ns = (CpuSeconds() - c0) * 1e9 / static_cast<double>(n);

  antiloss::Options o = antiloss::Defaults();
  o.Delay = 0ms;
  o.Rate = 1'000'000'000;  // never refused: every datagram is copied
  (void)bind->Configure(awg::ObfuscationOf(p).value(), o);
  c0 = send_loop();
  // The sender task's work counts too: wait until it has sent every copy.
  while (bind->Queued() > 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  m.send_copies_ns = (CpuSeconds() - c0) * 1e9 / static_cast<double>(n);
  m.copies = bind->Stats().Copies;
  bind->Stop();

  // Receiving: a flood keeps 65,536 arrivals pending (the table's bound);
  // at 400 datagrams per second (a clock advanced by hand) they settle by age
  // and the table stays small.
  auto recv_run = [&](Clock& clock, FakeClock* pace, bool observe) {
    auto b = antiloss::New(std::make_shared<NullBind>(d), clock);
    auto fn = b->Open(0)->receivers[0];
    if (observe) (void)b->Configure(awg::ObfuscationOf(p).value(), std::nullopt);
    std::vector<std::uint8_t> rb(2048);
    std::span<std::uint8_t> rspan(rb);
    std::size_t size = 0;
    wg::Endpoint ep;
    double t0 = CpuSeconds();
    for (std::size_t i = 0; i < n; ++i) {
      if (pace) pace->Advance(2500us);
      (void)fn(wg::Buffers(&rspan, 1), std::span(&size, 1), std::span(&ep, 1));
    }
    double ns = (CpuSeconds() - t0) * 1e9 / static_cast<double>(n);
    b->Stop();
    return ns;
  };
  m.recv_pass_ns = recv_run(SystemClock(), nullptr, false);
  m.recv_observe_ns = recv_run(SystemClock(), nullptr, true);
  FakeClock fake;
  m.paced_pass_ns = recv_run(fake, &fake, false);
  m.paced_observe_ns = recv_run(fake, &fake, true);
  return m;
}

std::string Pct(std::size_t lost, std::size_t sent) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(2) << (sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0)
    << " %";
  return s.str();
}

std::string Fixed(double v, int digits) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(digits) << v;
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path = "build/bench/antiloss.txt";
  double seconds = 60, rate = 60, loss = 5;
  std::size_t micro_n = 1'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "--out") out_path = v;
    else if (f == "--seconds") seconds = std::stod(v);
    else if (f == "--rate") rate = std::stod(v);
    else if (f == "--loss") loss = std::stod(v);
    else if (f == "--micro") micro_n = std::stoul(v);
    else {
      std::cerr << "usage: velmo-antiloss-bench [--out FILE] [--seconds S] [--rate PPS] [--loss PCT] [--micro N]\n";
      return 2;
    }
  }
  std::ostringstream r;
  r << "packet-copy layer benchmark\n\n";
  Micro m = RunMicro(micro_n);
  r << "copy layer alone, " << micro_n << " datagrams of 248 bytes, CPU time per datagram:\n"
    << "  send, pass-through (no configuration): " << Fixed(m.send_pass_ns, 1) << " ns\n"
    << "  send, copies on (copy queued and sent by the sender task): " << Fixed(m.send_copies_ns, 1) << " ns"
    << " (" << m.copies << " copies; a discarding bind, so no system call is counted)\n"
    << "  receive, no configuration: " << Fixed(m.recv_pass_ns, 1) << " ns\n"
    << "  receive, observing, flood (65,536 pending): " << Fixed(m.recv_observe_ns, 1) << " ns\n"
    << "  receive at 400 per second, no configuration / observing: " << Fixed(m.paced_pass_ns, 1) << " / "
    << Fixed(m.paced_observe_ns, 1) << " ns\n"
    << "  copy layer cost: " << Fixed(m.send_copies_ns - m.send_pass_ns, 1) << " ns per sent packet (with its copy), "
    << Fixed(m.paced_observe_ns - m.paced_pass_ns, 1) << " ns per received datagram ("
    << Fixed(m.recv_observe_ns - m.recv_pass_ns, 1) << " ns in a flood)\n\n";
  std::cerr << "copy layer alone done; tunnel runs next\n";

  if (!testing::CanUseNetns()) {
    r << "tunnel runs skipped: need root and ip netns\n";
  } else {
    auto n = static_cast<std::size_t>(seconds * rate);
    Duration interval = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / rate));
    r << "tunnel through velmo-shim, " << loss << " % independent loss per direction (every datagram and every copy),\n"
      << n << " datagrams of 200 bytes each way at " << rate << " per second (" << seconds << " s), AmneziaWG s4=8;\n"
      << "physical floor with one copy per packet: p^2 = " << Fixed(loss * loss / 100, 2) << " %\n\n";
    for (bool copies : {false, true}) {
      TunnelRun t = RunTunnel(copies, loss, n, interval, copies ? 2 : 1);
      r << (copies ? "copies on (delay 5 ms, both ends):\n" : "copies off:\n");
      if (!t.ok) {
        r << "  failed: " << t.error << "\n\n";
        continue;
      }
      r << "  seen loss downstream: " << Pct(t.sent - t.down, t.sent) << " (" << t.sent - t.down << " of " << t.sent
        << ")\n"
        << "  seen loss upstream:   " << Pct(t.sent - t.up, t.sent) << " (" << t.sent - t.up << " of " << t.sent
        << ")\n"
        << "  process CPU per sent packet (both tunnel devices with their copy layers, the test programs): " << Fixed(t.cpu_us_per_packet, 2) << " us\n"
        << "  client: copies=" << t.client.Copies << " pairs=" << t.client.Pairs << " rescued=" << t.client.Rescued
        << " singles=" << t.client.Singles << " saved=" << t.client.Saved() << "\n"
        << "  server: copies=" << t.server.Copies << " pairs=" << t.server.Pairs << " rescued=" << t.server.Rescued
        << " singles=" << t.server.Singles << "\n"
        << "  shim: " << t.shim << "\n\n";
    }
  }
  std::ofstream f(out_path, std::ios::trunc);
  f << r.str();
  std::cout << r.str();
  return f ? 0 : 1;
}
