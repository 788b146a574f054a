/*
 * Tests the line watch without a network. The first tests feed tables of numbers to lineBusy,
 * mbps, gameSpiky and lineWarning, whose limits show in rows just on either side of them.
 * LineFixture then builds a LineWatch over a fake clock and counters kept in its fields; Tick
 * moves both forward and takes one reading, and the tests look at the LineState, the posted events
 * and the excluded process names. The last test fixes the JSON of LineView.
 */
#include "desktop/live/watchers/line_watch.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;

TEST(LineRules, BusyAndRates) {
  struct Busy {
    double down, up;
    bool homeNow, busy;
  } busy[] = {
      {4.9, 1.9, false, false}, {4.9, 1.9, true, true}, {0.9, 0.4, true, false}, {5, 0, false, true},
      {0, 2, false, true},      {1, 0, true, true},     {0, 0.5, true, true},
  };
  for (const auto& c : busy) EXPECT_EQ(lineBusy(c.down, c.up, c.homeNow), c.busy) << c.down << "/" << c.up;

  // The adapter's two readings, then the tunnel's. In the last row no time has passed, and the
  // answer is 0 instead of a division by zero.
  struct Rate {
    std::uint64_t a0, a1, t0, t1;
    double seconds, mbps;
  } rates[] = {
      {0, 2'500'000, 0, 1'250'000, 2, 5},  // 1.25 MB of other traffic in 2 s
      {0, 1'000, 0, 2'000, 2, 0},          // the tunnel moved more than the adapter
      {5'000, 1'000, 0, 0, 2, 0},          // the adapter's counter fell
      {0, 5'000, 9'000, 0, 2, 0},          // the tunnel's counter fell
      {0, 5'000, 0, 0, 0, 0},
  };
  for (const auto& c : rates) EXPECT_DOUBLE_EQ(mbps(c.a0, c.a1, c.t0, c.t1, c.seconds), c.mbps) << c.a1;
}

// All samples carry time 0, so the window can only be taken by position, from the end of the
// vector.
std::vector<LiveSample> Pings(int n40, double high, int nHigh, int lost) {
  std::vector<LiveSample> v;
  for (int i = 0; i < n40; ++i) v.push_back({0, 40.0, {}, {}});
  for (int i = 0; i < nHigh; ++i) v.push_back({0, high, {}, {}});
  for (int i = 0; i < lost; ++i) v.push_back({0, std::nullopt, {}, {}});
  return v;
}

TEST(LineRules, GameSpikesOverTheLastTwenty) {
  // Two of 20 samples are high, which puts P95 on them: 50 is 10 ms above the median and counts as
  // a jump, 49.9 does not.
  EXPECT_TRUE(gameSpiky(Pings(18, 50, 2, 0), 20));
  EXPECT_FALSE(gameSpiky(Pings(18, 49.9, 2, 0), 20));
  // The jump is still too small here, but one lost sample of 20 is 5% and enough by itself.
  EXPECT_TRUE(gameSpiky(Pings(17, 49.9, 2, 1), 20));
  EXPECT_FALSE(gameSpiky(Pings(0, 0, 0, 20), 20));
  // Older samples beyond the window do not count.
  auto v = Pings(18, 50, 2, 0);
  // Twenty steady samples push both high ones out of the window.
  auto flat = Pings(20, 40, 0, 0);
  v.insert(v.end(), flat.begin(), flat.end());
  EXPECT_FALSE(gameSpiky(v, 20));
}

// The bytes all go in one direction. topTalkers adds the two up, and lineWarning takes the
// direction from its own rates, so the split does not matter.
learn::Talker T(std::string exe, std::string name, std::uint64_t bytes) { return {exe, name, bytes, 0}; }

TEST(LineWarning, WhoVerbRateAndNote) {
  WiFiLink wl;
  wl.Signal = 40;
  wl.FreqMHz = 2412;
  // Both notes open with the same sentence, so these prefixes run on to the words that tell them
  // apart.
  const std::string slowNote = "Поставьте загрузку на паузу до конца матча: на медленном канале";
  const std::string wifiNote = "Поставьте загрузку на паузу до конца матча: Wi-Fi до роутера";
  struct Case {
    std::vector<learn::Talker> list;
    bool slowed;
    std::optional<WiFiLink> wifi;
    double down, up;
    std::string title, notePrefix;
  } cases[] = {
      {{T("qbit.exe", "qBit", 300'000), T("x.exe", "X", 100'000)}, false, {}, 10, 0,
       "Пинг скачет: qBit и X качают 10 Мбит/с", slowNote},
      {{T("qbit.exe", "qBit", 300'000), T("x.exe", "X", 99'999)}, false, {}, 10, 0,
       "Пинг скачет: qBit качает 10 Мбит/с", slowNote},
      {{T("qbit.exe", "qBit", 99'999)}, false, {}, 10, 0, "Пинг скачет: Другие программы качают 10 Мбит/с", slowNote},
      // Half the up rate (2) is not above a fifth of the down rate (2).
      {{T("a.exe", "A", 500'000)}, false, {}, 10, 4, "Пинг скачет: A качает 10 Мбит/с", slowNote},
      {{T("a.exe", "A", 500'000)}, false, {}, 1, 4, "Пинг скачет: A отдаёт 4 Мбит/с", "Отдача забивает канал"},
      {{}, false, {}, 0.6, 0, "Пинг скачет: Другие программы качают 1 Мбит/с", slowNote},
      {{}, false, {}, 0, 3, "Пинг скачет: Другие программы отдают 3 Мбит/с", slowNote},
      {{}, false, wl, 3, 1, "Пинг скачет: Другие программы качают 3 Мбит/с — вашему Wi-Fi это много", wifiNote},
      {{}, false, wl, 6, 1, "Пинг скачет: Другие программы качают 6 Мбит/с", slowNote},
      {{T("svchost.exe", std::string(learn::kUpdatesName), 900'000)}, true, wl, 3, 1,
       "Пинг скачет: Обновления Windows качает 3 Мбит/с — вашему Wi-Fi это много", "Velmo уже притормозил"},
      {{T("svchost.exe", std::string(learn::kUpdatesName), 900'000)}, false, {}, 6, 1,
       "Пинг скачет: Обновления Windows качает 6 Мбит/с", "Обновления Windows можно отложить"},
      {{T("SteamService.exe", "Steam", 900'000)}, false, {}, 6, 1, "Пинг скачет: Steam качает 6 Мбит/с", "В Steam:"},
      {{T("uTorrent.exe", "µTorrent", 900'000)}, false, {}, 1, 4, "Пинг скачет: µTorrent отдаёт 4 Мбит/с",
       "Поставьте торрент на паузу"},
      // Nobody named: the busiest program does not choose the note.
      {{T("uTorrent.exe", "µTorrent", 99'999)}, false, {}, 6, 0, "Пинг скачет: Другие программы качают 6 Мбит/с",
       slowNote},
  };
  for (const auto& c : cases) {
    auto [title, note] = lineWarning(c.list, c.slowed, c.wifi, c.down, c.up);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(note.substr(0, c.notePrefix.size()), c.notePrefix) << c.title << ": " << note;
  }
  // The table compares only the start of a note; this checks the Wi-Fi reading added at its end.
  auto [t, note] = lineWarning({}, false, wl, 3, 1);
  EXPECT_TRUE(note.ends_with(Cat(" Сейчас: ", wl.summary(), "."))) << note;
}

// A session with counters that the test moves by hand.
struct LineFixture : ::testing::Test {
  FakeClock clock;
  std::mutex mu;
  LineState st;
  // The counters start above zero, so a rate worked out from totals instead of differences would
  // show.
  AdapterCounters adapter{1'000'000, 1'000'000};
  transport::Stats tunnel;
  bool adapterFails = false;
  bool homeNow = false;
  // Spiky by default: 18 samples of 40 and two of 50. A test that wants no warning has to replace
  // them.
  std::vector<LiveSample> samples = Pings(18, 50, 2, 0);
  std::vector<learn::Talker> talkers;
  std::vector<std::string> excluded;
  std::vector<std::string> events;
  std::unique_ptr<LineWatch> w;

  void SetUp() override {
    // Set before begin, which takes this value as the tunnel's starting point.
    tunnel.RxBytes = 500;
    LineHost h{.mu = &mu,
               .state = &st,
               .clock = &clock,
               .log = {},
               .luidLocked = [] { return std::uint64_t{4}; },
               .homeNowLocked = [this] { return homeNow; },
               .samplesLocked = [this] { return std::span<const LiveSample>(samples); },
               .wifiLocked = [] { return std::optional<WiFiLink>(); },
               .slowedLocked = [] { return false; },
               .procsLocked = [] { return std::vector<std::string>{"cs2.exe"}; },
               .adapterBytes = [this](std::uint64_t luid) -> std::optional<AdapterCounters> {
                 EXPECT_EQ(luid, 4u);
                 if (adapterFails) return std::nullopt;
                 return adapter;
               },
               .tunnelStats = [this]() -> Result<transport::Stats> { return tunnel; },
               .talkers = [this](const ContextPtr&, Duration window, const std::vector<std::string>& ex)
                   -> Result<std::pair<std::vector<learn::Talker>, Error>> {
                 EXPECT_EQ(window, 3s);
                 excluded = ex;
                 return std::pair{talkers, Error()};
               },
               .event = [this](const std::string& kind, const std::string& text,
                               const std::string&) { events.push_back(kind + " " + text); }};
    w = std::make_unique<LineWatch>(std::move(h));
    ASSERT_TRUE(w->begin());
  }
  // Two seconds with down Mbit/s of other traffic.
  void Tick(double down, Duration d = 2s) {
    // The clock moves before the reading, so the tick sees exactly d seconds since the last one.
    clock.Advance(d);
    // 6 Mbit/s for 2 s is 1'500'000 bytes.
    const auto bytes = static_cast<std::uint64_t>(down * 1e6 / 8 * std::chrono::duration<double>(d).count());
    // The extra 1000 bytes are the tunnel's own; they are added to both counters and have to
    // cancel out.
    adapter.in += bytes + 1000;
    tunnel.RxBytes += 1000;
    w->tick(Context::Background());
  }
};

TEST_F(LineFixture, WarnsAfterTwoBusyTicksAtMostEveryFiveMinutes) {
  Tick(6);
  EXPECT_TRUE(events.empty());  // one busy tick
  EXPECT_TRUE(st.line.Busy);
  EXPECT_DOUBLE_EQ(st.line.DownMbps, 6);
  Tick(1);  // not busy: the run starts over
  Tick(6);
  EXPECT_TRUE(events.empty());
  talkers = {T("qbit.exe", "qBit", 500'000)};
  Tick(6);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "warn Пинг скачет: qBit качает 6 Мбит/с");
  // The first entry is the test program's own file name, which depends on the build, so only the
  // count and the second entry are checked.
  EXPECT_EQ(excluded.size(), 2u);
  EXPECT_EQ(excluded[1], "cs2.exe");
  EXPECT_EQ(st.line.Apps, std::vector<std::string>{"qBit"});
  // Three busy ticks of 2 s; the one at 1 Mbit/s adds nothing.
  EXPECT_EQ(st.bgBusyS, 6);

  // 299 s after the warning is too early, 300 s is enough; a tick that
  // names nobody keeps the earlier names.
  talkers = {T("qbit.exe", "qBit", 99'999)};
  // The byte count grows with the interval, so the rate stays at 6 and the busy run goes on. The
  // three ticks fall 297, 299 and 300 s after the warning.
  Tick(6, 297s);
  EXPECT_EQ(events.size(), 1u);
  Tick(6, 2s);
  EXPECT_EQ(events.size(), 1u);
  Tick(6, 1s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], "warn Пинг скачет: Другие программы качают 6 Мбит/с");
  EXPECT_EQ(st.line.Apps, std::vector<std::string>{"qBit"});
}

TEST_F(LineFixture, NoWarningWhileTheGameIsSteady) {
  // Busy for five ticks in a row, so only the steady ping holds the warning back.
  samples = Pings(20, 40, 0, 0);
  for (int i = 0; i < 5; ++i) Tick(8);
  EXPECT_TRUE(events.empty());
  EXPECT_DOUBLE_EQ(st.bgMaxDown, 8);
  homeNow = true;
  Tick(1);
  EXPECT_TRUE(st.line.Busy);  // 1 Mbit/s is busy while the home network spikes
}

TEST_F(LineFixture, SkippedTickIsCoveredByTheNextReading) {
  adapterFails = true;
  clock.Advance(2s);
  adapter.in += 1'250'000;  // 10 Mbit over 2 s, read only 2 s later
  w->tick(Context::Background());
  // The failed reading ended the tick before it stored anything, so the old counters and time
  // still stand.
  EXPECT_DOUBLE_EQ(st.line.DownMbps, 0);
  adapterFails = false;
  clock.Advance(2s);
  w->tick(Context::Background());
  EXPECT_DOUBLE_EQ(st.line.DownMbps, 2.5);  // 10 Mbit over the whole 4 s
}

TEST_F(LineFixture, KeepsAtMostFiveNamedPrograms) {
  for (int i = 0; i < 6; ++i) {
    talkers = {T(Cat("p", i, ".exe"), Cat("P", i), 500'000)};
    // In the first pass this is only the first busy tick, and the next one warns. In later passes
    // the run is already long enough and 301 s have gone by, so this tick warns and the next is
    // too early: one warning per pass.
    Tick(6, 301s);
    Tick(6);
  }
  EXPECT_EQ(events.size(), 6u);
  // The list for the whole session keeps the first five names and drops P5, while Apps holds just
  // the names of the latest warning.
  EXPECT_EQ(st.bgApps, (std::vector<std::string>{"P0", "P1", "P2", "P3", "P4"}));
  EXPECT_EQ(st.line.Apps, std::vector<std::string>{"P5"});
}

TEST(LineView, Json) {
  LineView v{1.5, 0.2, true, {}, false};
  // An empty list of apps is left out, but slowed is written even when false.
  EXPECT_EQ(ToJSON(v), R"({"down_mbps":1.5,"up_mbps":0.2,"busy":true,"slowed":false})");
  v.Apps = {"qBit"};
  EXPECT_EQ(ToJSON(v), R"({"down_mbps":1.5,"up_mbps":0.2,"busy":true,"apps":["qBit"],"slowed":false})");
}

}  // namespace
}  // namespace velmo::desktop
