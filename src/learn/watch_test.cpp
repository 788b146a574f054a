#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "learn/fake_trace.h"
#include "learn/system.h"
#include "learn/watch.h"

namespace velmo::learn {
namespace {

using namespace std::chrono_literals;

TEST(SameName, Table) {
  struct Case {
    const char* image;
    const char* wanted;
    bool match;
  } cases[] = {
      {"GAME.EXE", "game", true},
      {"Game.exe", "GAME.exe", true},
      {"ИГРА.exe", "игра", true},
      {"game.exe", "game2", false},
      {"VALORANT-Win64-", "VALORANT-Win64-Shipping.exe", true},  // 15-byte image stem
      {"VALORANT-Win64-.exe", "VALORANT-Win64-Shipping", true},
      {"VALORANT-Win64", "VALORANT-Win64-Shipping", false},      // 14 bytes
      {"VALORANT-Win64-S", "VALORANT-Win64-Shipping", false},    // 16 bytes
      {"VALORANT-Win64-", "VALORANT-Win64-", true},              // wanted of 15: exact
      {"VALORANT-Win64-", "VALORANT-Win64X", false},
      {"RocketLeague.ex", "RocketLeague.exe", true},  // cut inside ".exe"
      {"RocketLeague.ex", "rocketleague", true},
      {"GameClient123.e", "GameClient123.exe", true},
      {"GameClient1234.", "GameClient1234.exe", true},
      {"GameClient1234.", "GameClient1235.exe", false},
      {"RocketLeague.ex", "RocketLeague2.exe", false},
      {"RocketLeague.e", "RocketLeague.exe", false},  // 14 bytes: not a cut
      {".exe", "", true},
      {"exe", "exe", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sameName(c.image, c.wanted), c.match) << c.image << " / " << c.wanted;
}

// Names are compared by Unicode's simple case folding, in every script and
// plane; what is not UTF-8 is kept byte for byte.
TEST(FoldCase, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"GAME ÀÉ Ÿ", "game àé ÿ"},
      {"ΣΑΣ ς", "σασ σ"},            // Greek, the final sigma too
      {"ИГРА Ё Ѣ", "игра ё ѣ"},      // Cyrillic
      {"ԱՐՄ", "արմ"},                // Armenian
      {"ᲒᲔ", "გე"},                  // Georgian Mtavruli
      {"ＧＡＭＥ", "ｇａｍｅ"},        // full-width forms: three bytes each
      {"ẞ K Å", "ß k å"},            // capital sharp s, Kelvin and ångström signs
      {"𐐀𐐁", "𐐨𐐩"},                  // Deseret, outside the first plane
      {"ǅ", "ǆ"},                    // a title-case letter
      {"a\xFF" "B\xC3", "a\xFF" "b\xC3"},  // invalid bytes kept
      {"日本", "日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(foldCase(c.in), c.out) << c.in;
  EXPECT_TRUE(sameName("ＧＡＭＥ.exe", "ｇａｍｅ"));
  EXPECT_TRUE(sameName("ԽԱՂ.EXE", "խաղ"));
}

TEST(IsPublic, Table) {
  const char* yes[] = {"8.8.8.8", "100.64.0.1", "198.18.0.1", "2001:db8::1", "::ffff:1.2.3.4"};
  const char* no[] = {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.1.1", "224.0.0.1",
                      "0.0.0.0", "::", "::1", "fd00::1", "fe80::1", "ff02::1", "::ffff:192.168.1.1"};
  for (const char* a : yes) EXPECT_TRUE(isPublic(*IPAddr::Parse(a))) << a;
  for (const char* a : no) EXPECT_FALSE(isPublic(*IPAddr::Parse(a))) << a;
  EXPECT_FALSE(isPublic(IPAddr()));
}

TEST(Sorted, Order) {
  Counts c;
  c[{*AddrPort::Parse("[2001:db8::1]:1"), "udp"}] = 5;
  c[{*AddrPort::Parse("9.9.9.9:2"), "udp"}] = 5;
  c[{*AddrPort::Parse("9.9.9.9:2"), "tcp"}] = 5;
  c[{*AddrPort::Parse("9.9.9.9:1"), "udp"}] = 5;
  c[{*AddrPort::Parse("1.1.1.1:9"), "udp"}] = 7;
  std::vector<std::string> got;
  for (const auto& f : sorted(c)) got.push_back(Cat(f.Addr, "/", f.Proto, "/", f.Packets));
  EXPECT_EQ(got, (std::vector<std::string>{"1.1.1.1:9/udp/7", "9.9.9.9:1/udp/5", "9.9.9.9:2/tcp/5", "9.9.9.9:2/udp/5",
                                           "[2001:db8::1]:1/udp/5"}));
  Found f;
  f.Addr = *AddrPort::Parse("1.2.3.4:443");
  f.Proto = "udp";
  f.Packets = 3;
  EXPECT_EQ(ToJSON(f), R"({"addr":"1.2.3.4:443","proto":"udp","packets":3})");
}

class Learn : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTraceSource(src);
    SetSystem(sys);
    sys->SetLocalAddrs({IPAddr::V4(192, 168, 1, 2), IPAddr::V4(203, 0, 113, 9)});
  }
  void TearDown() override {
    SetTraceSource(nullptr);
    SetSystem(nullptr);
  }
  // Emits once the trace runs (the trace starts a moment after WatchAny).
  void Send(const packet& p) {
    for (int i = 0; i < 200 && !src->EmitPacket(name, p); ++i) std::this_thread::sleep_for(5ms);
  }
  static packet Udp(std::uint32_t pid, const char* to, bool recv = false) {
    auto parsed = AddrPort::Parse(to);
    EXPECT_TRUE(parsed) << to;
    AddrPort d = parsed.value_or(AddrPort());
    packet p{pid, pid, "udp", d.Addr(), IPAddr::V4(192, 168, 1, 2), d.Port(), 50000, 100, recv};
    if (recv) std::swap(p.daddr, p.saddr), std::swap(p.dport, p.sport);
    return p;
  }
  static std::vector<std::string> Rows(const std::vector<Found>& f) {
    std::vector<std::string> out;
    for (const auto& x : f) out.push_back(Cat(x.Addr, "/", x.Proto, "/", x.Packets));
    return out;
  }

  std::shared_ptr<FakeTraceSource> src = std::make_shared<FakeTraceSource>();
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  const std::string name{traceSessionNames[learnSlot]};
};

TEST_F(Learn, PIDsFollowDescendants) {
  // launcher(10) -> game(11) -> helper(12) -> ... 9 generations below 10.
  sys->AddProcess(1, 0, "init");
  sys->AddProcess(10, 1, "Launcher.exe");
  for (std::uint32_t pid = 11; pid <= 19; ++pid) sys->AddProcess(pid, pid - 1, "child");
  sys->AddProcess(30, 99, "orphan");  // its parent is gone
  sys->AddProcess(31, 31, "loop");    // its own parent
  PIDSet want{10, 11, 12, 13, 14, 15, 16, 17, 18};
  EXPECT_EQ(pidsNamed("launcher"), want);
  EXPECT_TRUE(pidsNamed("nothing").empty());
  // init(1) reaches down to 17; child names 11 to 19.
  EXPECT_EQ(PIDs({"child", "init"}).size(), 11u);
  EXPECT_TRUE(Running("LAUNCHER.EXE"));
  EXPECT_FALSE(Running("launch"));
}

TEST_F(Learn, WatchCountsTheNamedProcessChain) {
  sys->AddProcess(10, 1, "Launcher.exe");
  sys->AddProcess(11, 10, "Game.exe");
  sys->AddProcess(50, 1, "other.exe");
  sys->SetTCP({{kTCPEstablished, *AddrPort::Parse("192.168.1.2:4000"), *AddrPort::Parse("5.5.5.5:443"), 11},
               {3, *AddrPort::Parse("192.168.1.2:4001"), *AddrPort::Parse("6.6.6.6:443"), 11},
               {kTCPEstablished, *AddrPort::Parse("192.168.1.2:4002"), *AddrPort::Parse("7.7.7.7:443"), 50}});
  std::atomic<int> updates{0};
  std::thread feeder([&] {
    Send(Udp(11, "1.2.3.4:7000"));
    Send(Udp(11, "1.2.3.4:7000"));
    Send(Udp(11, "1.2.3.4:7000", true));           // a receive counts the source side
    Send(Udp(10, "[::ffff:1.2.3.4]:7000"));          // mapped: the same row
    // Payload without a process: the header's process counts.
    Send(packet{0, 11, "udp", IPAddr::V4(4, 4, 4, 4), IPAddr::V4(192, 168, 1, 2), 1, 2, 0, false});
    Send(Udp(50, "9.9.9.9:9"));                    // not traced
    Send(Udp(11, "10.0.0.1:9"));                   // private
    Send(Udp(11, "8.8.8.8:0"));                    // port 0
    packet local{11, 11, "udp", IPAddr::V4(203, 0, 113, 9), IPAddr::V4(192, 168, 1, 77), 7, 8, 0, false};
    Send(local);                                   // both private after the swap: dropped
  });
  auto r = WatchAny(Context::Background(), {"launcher"}, 1500ms, [&](const std::vector<Found>&) { ++updates; });
  feeder.join();
  ASSERT_TRUE(r) << r.error().Text();
  // The TCP row is polled at 0, 1 and 2 s: the poll after the tick that
  // passes the deadline counts too.
  EXPECT_EQ(Rows(*r), (std::vector<std::string>{"1.2.3.4:7000/udp/4", "5.5.5.5:443/tcp/3", "4.4.4.4:1/udp/1"}));
  EXPECT_GE(updates, 2);
}

// A trace that tells of processes as they start: the watched set follows
// them without reading the whole table each second, and a process of an id
// that was watched is not watched once another process has it.
TEST_F(Learn, ProcessesFollowedFromTheTrace) {
  sys->AddProcess(10, 1, "launcher.exe");
  sys->AddProcess(30, 1, "other.exe");
  src->SetTellsProcesses(true);
  std::thread later([&] {
    Send(Udp(30, "3.3.3.3:3"));  // once the trace runs
    std::this_thread::sleep_for(1300ms);  // past the first tick, which reads the whole table
    sys->AddProcess(20, 10, "game.exe");
    src->AddProcessChange(name, {20, 10, false});
    sys->AddProcess(30, 1, "launcher.exe");
    src->AddProcessChange(name, {30, 0, true});
    std::this_thread::sleep_for(1200ms);
    Send(Udp(20, "2.2.2.2:2"));
    Send(Udp(30, "3.3.3.3:4"));
    sys->AddProcess(20, 1, "unrelated.exe");  // the id comes to another process
    src->AddProcessChange(name, {20, 1, false});
    std::this_thread::sleep_for(1200ms);
    Send(Udp(20, "9.9.9.9:9"));
  });
  int before = sys->Trees();
  auto r = WatchAny(Context::Background(), {"launcher"}, 4500ms);
  later.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Rows(*r), (std::vector<std::string>{"2.2.2.2:2/udp/1", "3.3.3.3:4/udp/1"}));
  EXPECT_LE(sys->Trees() - before, 2);  // before the trace and at its first tick
}

TEST_F(Learn, DescendantStartedLate) {
  sys->AddProcess(10, 1, "launcher.exe");
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    sys->AddProcess(20, 10, "game.exe");
    Send(Udp(20, "1.1.1.1:1"));  // before the next rebuild: not counted
    std::this_thread::sleep_for(1200ms);
    Send(Udp(20, "2.2.2.2:2"));
  });
  auto r = WatchAny(Context::Background(), {"launcher"}, 2500ms);
  later.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Rows(*r), std::vector<std::string>{"2.2.2.2:2/udp/1"});
}

TEST_F(Learn, NothingRunsOrTheTraceFails) {
  auto r = WatchAny(Context::Background(), {"ghost"}, 1200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNoRunningProcess(r.error()));
  EXPECT_EQ(r.error().Text(), "no running process with this name");

  // A process that appears at a rebuild is found.
  std::thread later([&] {
    std::this_thread::sleep_for(200ms);
    sys->AddProcess(5, 1, "ghost");
  });
  r = WatchAny(Context::Background(), {"ghost"}, 1200ms);
  later.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->empty());

  src->FailStarts({Error(Errc::Permission, "denied")});
  r = WatchAny(Context::Background(), {"ghost"}, 0ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNeedsAdmin(r.error()));

  // Ended from outside.
  std::thread ender([&] {
    std::this_thread::sleep_for(200ms);
    src->End(name, Ok());
  });
  r = WatchAny(Context::Background(), {"ghost"}, 5s);
  ender.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the ETW session stopped by itself");
}

TEST_F(Learn, CancelStopsTheTraceAndTheWait) {
  sys->AddProcess(5, 1, "game");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // A first trace holds the lock for 3 s; the second caller's job is
  // cancelled while it waits and gives up at once.
  std::thread first([&] { EXPECT_TRUE(WatchAny(Context::Background(), {"game"}, 3s)); });
  std::this_thread::sleep_for(200ms);
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = WatchAny(ctx, {"game"}, 10s);
  auto waited = std::chrono::steady_clock::now() - t0;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Cancelled);
  EXPECT_LT(waited, 2s);
  first.join();
  EXPECT_TRUE(src->Running().empty());

  // Cancelled during its own trace: stopped, the context's error.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::thread c2([&] {
    std::this_thread::sleep_for(300ms);
    cancel2();
  });
  r = WatchAny(ctx2, {"game"}, 10s);
  c2.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), Errc::Cancelled);
  EXPECT_TRUE(src->Running().empty());
}

// The window is counted from when the trace runs: a start that takes longer
// than the whole window still leaves the trace its window.
TEST_F(Learn, TheWindowCountsFromWhenTheTraceRuns) {
  sys->AddProcess(5, 1, "game");
  src->SetStartDelay(1500ms);
  Result<std::vector<Found>> r = Fail(Errc::Invalid, "not run");
  std::thread watcher([&] { r = WatchAny(Context::Background(), {"game"}, 1s); });
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!src->EmitPacket(name, Udp(5, "1.2.3.4:1")) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  auto running = std::chrono::steady_clock::now();
  watcher.join();
  auto traced = std::chrono::steady_clock::now() - running;
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Rows(*r), std::vector<std::string>{"1.2.3.4:1/udp/1"});
  EXPECT_GE(traced, 900ms);  // the trace's own window, less the moment the first packet took
}

TEST_F(Learn, KeepsTheBusiest256) {
  sys->AddProcess(5, 1, "game");
  std::size_t longest = 0;
  std::thread feeder([&] {
    for (int i = 0; i < 300; ++i) {
      packet p = Udp(5, Cat("1.0.", i / 250, ".", i % 250 + 1, ":1000").c_str());
      for (int k = 0; k < (i < 10 ? 3 : 1); ++k) Send(p);
    }
  });
  auto r = WatchAny(Context::Background(), {"game"}, 1200ms, [&](const std::vector<Found>& f) { longest = std::max(longest, f.size()); });
  feeder.join();
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 256u);
  EXPECT_EQ((*r)[0].Packets, 3);
  EXPECT_EQ((*r)[9].Packets, 3);
  EXPECT_EQ((*r)[10].Packets, 1);
  EXPECT_EQ(longest, 300u);  // the progress snapshots are never cut
}

}  // namespace
}  // namespace velmo::learn
