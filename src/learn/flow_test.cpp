#include "learn/flow.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"

namespace velmo::learn {
namespace {

Found F(const char* addr, const char* proto, std::int64_t n) {
  Found f;
  f.Addr = *AddrPort::Parse(addr);
  f.Proto = proto;
  f.Packets = n;
  return f;
}

std::vector<std::string> Rows(const std::vector<FoundView>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(Cat(x.Addr, " ", x.Proto, " ", x.Packets, x.Skip ? " skip " : "", x.Why));
  return out;
}

TEST(FoundViews, ClassesAndWebRows) {
  std::vector<Found> rows = {F("198.18.0.5:7000", "udp", 90), F("149.154.167.1:443", "tcp", 80),
                             F("8.8.8.8:53", "udp", 70),      F("5.6.7.8:443", "tcp", 60),
                             F("5.6.7.9:7777", "udp", 50),    F("5.6.7.10:443", "udp", 40)};
  std::vector<std::string> want = {
      "5.6.7.9:7777 UDP 50",
      "198.18.0.5:7000 UDP 90 skip адрес подменил другой VPN",
      "149.154.167.1:443 TCP 80 skip мессенджер или сайт, не ускоряем",
      "8.8.8.8:53 UDP 70 skip служба Windows, не ускоряем",
      "5.6.7.8:443 TCP 60 skip лаунчер или сайт, не ускоряем",
      "5.6.7.10:443 UDP 40 skip лаунчер или сайт, не ускоряем",
  };
  EXPECT_EQ(Rows(foundViews(rows)), want);

  // Web rows are still sent; the other classes are not.
  bool fake = false;
  auto targets = learnTargets(rows, fake);
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].Addr.ToString(), "5.6.7.8:443");
  EXPECT_EQ(targets[1].Addr.ToString(), "5.6.7.9:7777");

  // Without a game-like row no web row is skipped.
  std::vector<Found> web = {F("5.6.7.8:443", "tcp", 5), F("5.6.7.9:80", "tcp", 4)};
  for (const auto& v : foundViews(web)) EXPECT_FALSE(v.Skip) << v.Addr;
}

TEST(FoundViews, TwelveRowsShownSentFirst) {
  std::vector<Found> rows;
  for (int i = 0; i < 8; ++i) rows.push_back(F("8.8.8.8:53", "udp", 100 - i));
  for (int i = 0; i < 10; ++i) rows.push_back(F(Cat("5.6.7.", i + 1, ":9000").c_str(), "udp", 50 - i));
  auto got = foundViews(rows);
  ASSERT_EQ(got.size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(got[i].Skip) << i;
  EXPECT_EQ(got[0].Addr, "5.6.7.1:9000");
  EXPECT_TRUE(got[10].Skip);
  EXPECT_EQ(got[10].Packets, 100);
}

TEST(LearnTargets, NoneTellsAboutFakeIP) {
  bool fake = false;
  EXPECT_TRUE(learnTargets({F("8.8.8.8:53", "udp", 1), F("1.1.1.1:123", "udp", 1)}, fake).empty());
  EXPECT_FALSE(fake);
  EXPECT_TRUE(learnTargets({F("198.18.3.4:9000", "udp", 1), F("8.8.8.8:53", "udp", 1)}, fake).empty());
  EXPECT_TRUE(fake);
}

TEST(ListenNames, Cases) {
  auto runs = [](std::initializer_list<const char*> names) {
    std::vector<std::string> v(names.begin(), names.end());
    return [v](std::string_view n) {
      for (const auto& x : v)
        if (foldCase(x) == foldCase(n)) return true;
      return false;
    };
  };
  bool picked = true;
  // The game's own program runs: it alone, and the pick is dropped.
  EXPECT_EQ(listenNames("helper.exe", picked, {"Game.exe", "GameLauncher.exe"}, runs({"gamelauncher.exe"})),
            (std::vector<std::string>{"GameLauncher.exe"}));
  EXPECT_FALSE(picked);
  // None of the game's runs: the pick and every other own name.
  picked = true;
  EXPECT_EQ(listenNames("helper.exe", picked, {"game.exe", "HELPER.EXE"}, runs({})),
            (std::vector<std::string>{"helper.exe", "game.exe"}));
  EXPECT_TRUE(picked);
  // Not picked, or no own names: the running name alone.
  picked = false;
  EXPECT_EQ(listenNames("game.exe", picked, {"x.exe"}, runs({"x.exe"})), (std::vector<std::string>{"game.exe"}));
  picked = true;
  EXPECT_EQ(listenNames("helper.exe", picked, {}, runs({})), (std::vector<std::string>{"helper.exe"}));
  EXPECT_TRUE(picked);
}

TEST(LearnViewJSON, ListsNeverNull) {
  EXPECT_EQ(ToJSON(LearnView{}), R"({"state":"","process":"","name":"","kind":"","left":0,"found":[],"exits":[],"nets":0})");
  LearnView v{"done", "g.exe", "Game", "game", 20, {{"1.2.3.4:5", "UDP", 3, false, ""}}, "g1",
              {{"fra", "Frankfurt", 12.5, true}}, "fra", 2, ""};
  EXPECT_EQ(ToJSON(v),
            R"({"state":"done","process":"g.exe","name":"Game","kind":"game","left":20,)"
            R"("found":[{"addr":"1.2.3.4:5","proto":"UDP","packets":3,"skip":false}],"game":"g1",)"
            R"("exits":[{"id":"fra","city":"Frankfurt","ms":12.5,"measured":true}],"best":"fra","nets":2})");
  EXPECT_EQ(ToJSON(std::vector<ProcView>{}), "[]");
}

}  // namespace
}  // namespace velmo::learn
