/*
 * Checks the home network watch, from its plain rules up to a full check. homeSpiky and
 * homeWarning run over tables of cases, while homeStepLocked gets made-up sample series and times
 * and leaves its results in the HomeState passed to it. checkHome is driven through a HomeHost of
 * lambdas that hand it the samples and collect the warning. detectHome and adapterBytes read a
 * fake adapter list, and homeView a state filled in by hand.
 */
#include "desktop/live/watchers/home_net.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmo::desktop {
namespace {

// The cases speak of the spread, P95 less median: S(30, 3, 40) has a spread of 37 ms. Loss is a
// percentage of the samples.
apitypes::PingStats S(std::int64_t n, double med, double p95, double loss = 0) {
  apitypes::PingStats s;
  s.Samples = n;
  s.MedianMs = med;
  s.P95Ms = p95;
  s.LossPct = loss;
  return s;
}

TEST(HomeSpiky, EachConditionAtItsBoundary) {
  struct Case {
    const char* what;
    apitypes::PingStats home, game;
    bool spiky;
  } cases[] = {
      {"home jumps and explains the game", S(30, 3, 40), S(30, 40, 70), true},
      {"home spread 9 is below the margin", S(30, 3, 12), S(30, 40, 200), false},
      {"home loss 10% flat, game loss 5%", S(30, 3, 4, 10), S(30, 40, 41, 5), true},
      {"game loss 4.9% and flat", S(30, 3, 4, 10), S(30, 40, 41, 4.9), false},
      {"no tunnel answer", S(30, 3, 40), S(30, 0, 0, 100), false},
      // 12 samples with 25% lost: 3 lost, 9 answers.
      {"nine home answers", S(12, 3, 40, 25), S(30, 40, 70), false},
      // 14 samples with 25% lost: 3.5 lost rounds to 4, 10 answers.
      {"ten home answers after rounding", S(14, 3, 40, 25), S(30, 40, 70), true},
      // home spread 37, game spread 80: 37 < 40.
      {"home spread explains less than half", S(30, 3, 40), S(30, 40, 120), false},
      {"home spread exactly half", S(30, 3, 43), S(30, 40, 120), true},
  };
  for (const auto& c : cases) EXPECT_EQ(homeSpiky(c.home, c.game), c.spiky) << c.what;
}

TEST(HomeWarning, TextsByLinkAndRounding) {
  const IPAddr priv = IPAddr::V4(192, 168, 1, 1);
  WiFiLink wl;
  wl.Signal = 80;
  wl.FreqMHz = 5180;
  wl.RxMbps = 433;
  struct Case {
    HomeNet home;
    double p95;
    std::optional<WiFiLink> wifi;
    std::string text;
    std::string notePrefix;
  } cases[] = {
      {{IPAddr::V4(100, 64, 0, 1), "wifi", 3}, 40.5, wl, "Скачки у провайдера: его шлюз отвечает до 41 мс",
       "Задержка появляется"},
      {{priv, "wifi", 3}, 40.4, wl, Cat("Скачки из-за Wi-Fi: до роутера до 40 мс (", wl.summary(), ")"),
       Cat("Пинг прыгает ещё в квартире, до выхода в интернет. ", wifiAdvice(wl))},
      {{priv, "wifi", 3}, 40, std::nullopt, "Скачки из-за Wi-Fi: до роутера до 40 мс",
       "Пинг прыгает ещё в квартире, до выхода в интернет, — маршрут"},
      {{priv, "mobile", 3}, 12, std::nullopt, "Скачки мобильной сети: до модема до 12 мс", "Мобильный интернет"},
      {{priv, "ethernet", 3}, 12, std::nullopt, "Скачки в домашней сети: роутер отвечает до 12 мс", "Роутер не успевает"},
  };
  for (const auto& c : cases) {
    auto [text, note] = homeWarning(c.home, S(30, 3, c.p95), c.wifi);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(note.substr(0, c.notePrefix.size()), c.notePrefix) << note;
  }
}

// Samples one second apart; the home and game columns from the functions.
std::vector<LiveSample> Series(int n, std::optional<double> (*home)(int), std::optional<double> (*game)(int)) {
  std::vector<LiveSample> v;
  // The sample takes the game's ping before the home one, the reverse of the parameter order.
  for (int i = 0; i < n; ++i) v.push_back({1'700'000'000'000 + i * 1000, game(i), std::nullopt, home(i)});
  return v;
}
std::optional<double> Lost(int) { return std::nullopt; }
// Of 30 samples three are 40 and the rest 3, so the median is 3 and P95 is 40. Spiky40 gives 40
// and 80 the same way, and the home spread of 37 is more than half the game's 40.
std::optional<double> Spiky3(int i) { return i % 10 == 0 ? 40.0 : 3.0; }
std::optional<double> Spiky40(int i) { return i % 10 == 0 ? 80.0 : 40.0; }

TEST(HomeCheck, SilentGatewayNeedsTenLostSecondsAndNoAnswerEver) {
  HomeState s;
  s.home = {IPAddr::V4(192, 168, 1, 1), "ethernet", 2};
  auto nine = Series(9, Lost, Spiky40);
  EXPECT_FALSE(homeStepLocked(s, nine, 0).silentNow);
  EXPECT_FALSE(s.silent);

  // A copy, so that s still has no answer on record when the same ten samples reach it below. One
  // earlier answer is enough to keep ten lost seconds from marking the gateway silent.
  HomeState answered = s;
  answered.answered = 1;
  auto ten = Series(10, Lost, Spiky40);
  auto st = homeStepLocked(answered, ten, 0);
  EXPECT_FALSE(answered.silent);
  EXPECT_TRUE(st.checked);
  EXPECT_FALSE(answered.now);  // no home answer in the window

  EXPECT_TRUE(homeStepLocked(s, ten, 0).silentNow);
  EXPECT_TRUE(s.silent);
  // Once silent, the check does nothing.
  auto again = homeStepLocked(s, Series(30, Spiky3, Spiky40), 0);
  EXPECT_FALSE(again.checked);
  EXPECT_FALSE(again.silentNow);
}

TEST(HomeCheck, WarnsAtFirstSpikyCheckThenEveryFiveMinutes) {
  HomeState s;
  s.home = {IPAddr::V4(192, 168, 1, 1), "ethernet", 2};
  s.answered = 30;
  auto spiky = Series(30, Spiky3, Spiky40);
  // One second after the last sample of the series.
  const std::int64_t t0 = 1'700'000'030'000;
  struct Step {
    std::int64_t at;
    bool warn;
  } steps[] = {{0, true}, {10'000, false}, {299'999, false}, {300'000, true}, {310'000, false}};
  // The steps share one state, so their order matters: the warning at 0 blocks others until
  // exactly 300'000 ms have passed, and the one given then starts a new wait.
  for (const auto& st : steps) EXPECT_EQ(homeStepLocked(s, spiky, t0 + st.at).warn, st.warn) << st.at;
  // Each spiky check is counted, with or without a warning; warnedMs moves only with a warning, so
  // the check at 310'000 leaves it alone.
  EXPECT_EQ(s.spiky, 5);
  EXPECT_TRUE(s.now);
  EXPECT_EQ(s.warnedMs, t0 + 300'000);
  homeStepLocked(s, Series(30, [](int) -> std::optional<double> { return 3.0; }, Spiky40), t0 + 320'000);
  EXPECT_FALSE(s.now);
  EXPECT_EQ(s.spiky, 5);
}

TEST(HomeCheck, PostsTheWarningWithoutHoldingTheMutex) {
  std::mutex mu;
  HomeState s;
  s.home = {IPAddr::V4(192, 168, 1, 1), "wifi", 2};
  s.answered = 30;
  auto samples = Series(30, Spiky3, Spiky40);
  std::vector<std::string> texts;
  int refreshed = 0;
  HomeHost h{.mu = &mu,
             .state = &s,
             .refreshWiFi = [&] { ++refreshed; },
             .samplesLocked = [&] { return std::span<const LiveSample>(samples); },
             .wifiLocked = [] { return std::optional<WiFiLink>(); },
             .event =
                 [&](const std::string& kind, const std::string& text, const std::string&) {
                   // try_lock succeeds only while nobody holds the mutex; unlock then frees it for
                   // the next check.
                   EXPECT_TRUE(mu.try_lock());
                   mu.unlock();
                   texts.push_back(kind + " " + text);
                 },
             .log = {}};
  checkHome(h, 1'700'000'030'000);
  checkHome(h, 1'700'000'040'000);
  EXPECT_EQ(refreshed, 2);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "warn Скачки из-за Wi-Fi: до роутера до 40 мс");
}

// List returns whatever the test put in list, or an error once fail is set. asked counts the calls
// to Bytes, so a test can tell a refused luid from one that was looked up.
class FakeAdapters final : public NetAdapters {
 public:
  Result<std::vector<HomeAdapter>> List() override {
    if (fail) return Fail(Errc::IO, "no list");
    return list;
  }
  std::optional<AdapterCounters> Bytes(std::uint64_t luid) override {
    ++asked;
    if (luid == 7) return AdapterCounters{1, 2};
    return std::nullopt;
  }
  std::vector<HomeAdapter> list;
  bool fail = false;
  int asked = 0;
};

TEST(DetectHome, FirstAdapterHoldingTheSourceAndItsFirstRealGateway) {
  FakeAdapters f;
  const IPAddr src = IPAddr::V4(192, 168, 1, 20);
  f.list = {
      {.luid = 3, .type = 24, .unicast = {IPAddr::V4(127, 0, 0, 1)}, .gateways = {}},
      {.luid = 5, .type = kIfWiFi, .unicast = {IPAddr::V4(10, 0, 0, 2), src},
       .gateways = {IPAddr::V4(0, 0, 0, 0), IPAddr::V4(192, 168, 1, 1), IPAddr::V4(192, 168, 1, 254)}},
      {.luid = 6, .type = kIfEthernet, .unicast = {src}, .gateways = {IPAddr::V4(192, 168, 1, 9)}},
  };
  EXPECT_EQ(detectHome(f, src), (HomeNet{IPAddr::V4(192, 168, 1, 1), "wifi", 5}));
  EXPECT_EQ(detectHome(f, IPAddr::V4(10, 0, 0, 2)), (HomeNet{IPAddr::V4(192, 168, 1, 1), "wifi", 5}));
  EXPECT_EQ(detectHome(f, IPAddr::V4(10, 0, 0, 3)), HomeNet{});
  EXPECT_EQ(detectHome(f, IPAddr()), HomeNet{});
  // With no real gateway left, the link kind and luid are still reported, and adapter 6 is not
  // tried instead.
  f.list[1].gateways = {IPAddr::V4(0, 0, 0, 0)};
  EXPECT_EQ(detectHome(f, src), (HomeNet{IPAddr(), "wifi", 5}));
  f.fail = true;
  EXPECT_EQ(detectHome(f, src), HomeNet{});

  EXPECT_EQ(adapterBytes(f, 0), std::nullopt);
  // Luid 0 is answered without asking the adapters; this has to be checked before the next call
  // raises the count.
  EXPECT_EQ(f.asked, 0);
  EXPECT_EQ(adapterBytes(f, 7), (AdapterCounters{1, 2}));

  // Spelling out the first pair fixes the element type, which the bare braces after it rely on.
  for (auto [type, kind] : {std::pair{6u, "ethernet"}, {71u, "wifi"}, {243u, "mobile"}, {244u, "mobile"}, {23u, "other"}})
    EXPECT_EQ(linkKind(type), kind);
}

TEST(HomeView, FromTheSessionsFields) {
  HomeState s;
  EXPECT_EQ(homeView(s, std::nullopt, true, true), std::nullopt);
  s.home = {IPAddr(), "ethernet", 4};
  auto v = homeView(s, std::nullopt, true, true);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Silent);
  EXPECT_FALSE(v->GameMode);  // no Wi-Fi reading
  EXPECT_EQ(ToJSON(*v), R"({"link":"ethernet","router":false,"silent":true,"spiky":false})");
  s.home.gw = IPAddr::V4(192, 168, 1, 1);
  s.now = true;
  WiFiLink wl;
  wl.Signal = 60;
  v = homeView(s, wl, true, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->WiFi, wl.summary());
  const std::string j = ToJSON(*v);
  // The summary sits between these two ends and is compared above, so the test does not depend on
  // its wording.
  EXPECT_EQ(j.rfind(R"({"link":"ethernet","router":true,"silent":false,"spiky":true,"wifi":")", 0), 0u) << j;
  EXPECT_TRUE(j.ends_with(R"(","game_mode":true})")) << j;
}

}  // namespace
}  // namespace velmo::desktop
