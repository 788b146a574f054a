/*
 * Pins down the game record's outward behaviour: the JSON it reads and writes, its lookups by
 * region id, and the exact wording of its validation errors. The JSON tests compare whole output
 * strings, so key order, omitted keys and number formatting all count. The validation tests are
 * tables: each row alters a fresh copy of one valid record or gives a probe target, and the
 * resulting message must match in full. Rewording a message or reordering the checks can therefore
 * fail rows here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/json.h"
#include "rules/game.h"

namespace velmo::rules {
namespace {

Prefix P(const char* s) {
  auto p = Prefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p ? *p : Prefix();
}

// Every key, in the order the service and the system write them.
constexpr const char* kFullGame =
    R"({"id":"g1","name":"Game One","aliases":["g one"],"icon":"3","kind":"app",)"
    R"("processes":{"learned":["x.exe"],"windows":["g1.exe","g1-launcher.exe"]},"stores":{"steam":["123"]},)"
    R"("launcher":"steam","genres":["shooter","coop"],"with":["discord"],"whole":true,)"
    R"("regions":[{"id":"eu","name":"Europe","cidrs":["185.1.0.0/16","2001:db8::/32"],)"
    R"("ports":[{"proto":"udp","from":27000,"to":27100}],"probes":[{"address":"185.1.2.3:7","method":"udp-echo"}],)"
    R"("location":{"lat":50.5,"lon":-8.25},"avoid_exit_countries":["RU"],"fallback_exit_countries":["DE","NL"]},)"
    R"({"id":"ru","name":"Russia","cidrs":null}],)"
    R"("network":["185.0.0.0/8"],"backbone":[{"a":"eu","b":"ru","ms":40.5}],"version":7,"hash":"abc"})";

TEST(GameJSON, FullRecordRoundTrips) {
  // The second region has "cidrs":null, so the round trip also covers a null list, which must come
  // back out as null and not as [].
  auto g = FromJSON<Game>(kFullGame);
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Processes.at("windows").size(), 2u);
  // Fatal on a wrong size, because the next lines index into the list.
  ASSERT_EQ(g->Regions.size(), 2u);
  const Region& eu = g->Regions[0];
  EXPECT_EQ(eu.CIDRs[1], P("2001:db8::/32"));
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(eu.Ports[0], (PortRange{"udp", 27000, 27100}));
  ASSERT_TRUE(eu.Location);
  // Exact comparison is fine here: -8.25, like 40.5 below, has an exact binary form.
  EXPECT_EQ(eu.Location->Lon, -8.25);
  EXPECT_EQ(g->Backbone[0].Ms, 40.5);
  EXPECT_EQ(g->Version, 7);
  // Compared as text, so a new field has to be written at the same place in the key order as in
  // kFullGame.
  EXPECT_EQ(ToJSON(*g), kFullGame);
}

TEST(GameJSON, EmptyFieldsAndReading) {
  // omitted when empty, except regions/cidrs/version/hash which are always there
  EXPECT_EQ(ToJSON(Game{}), R"({"id":"","name":"","regions":null,"version":0,"hash":""})");
  Region r;
  r.ID = "eu";
  // Presence decides whether the key is written, not the value, so a point at 0,0 is not mistaken
  // for a missing one.
  r.Location = Location{};  // set, even at 0,0
  EXPECT_EQ(ToJSON(r), R"({"id":"eu","name":"","cidrs":null,"location":{"lat":0,"lon":0}})");

  // Reading is lenient about shape: unknown keys are skipped, missing ones such as name and
  // version are accepted, and null is allowed for a bool. Whether the record makes sense is left
  // to Validate.
  auto g = FromJSON<Game>(R"({"id":"g","unknown":{"x":1},"regions":[{"id":"a","cidrs":null,"select":"asn:1"}],"whole":null})");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(g->Regions.size(), 1u);
  EXPECT_FALSE(g->Regions[0].Select);  // a selector never comes in
  EXPECT_FALSE(g->Regions[0].Location);

  // Values that cannot be held are refused while reading: an IPv4 length above 32, a port above
  // 65535, a string for a number, a bare string for a list, and a top-level array.
  const char* bad[] = {
      R"({"regions":[{"cidrs":["1.2.3.0/33"]}]})",
      R"({"regions":[{"ports":[{"proto":"udp","from":70000,"to":1}]}]})",
      R"({"version":"7"})",
      R"({"network":"1.0.0.0/8"})",
      R"([1])",
  };
  for (auto text : bad) EXPECT_FALSE(FromJSON<Game>(text)) << text;
}

TEST(Game, RegionAndBackbone) {
  Game g;
  // The id "de" appears twice on purpose. Validate refuses duplicates, but the lookup must still
  // have a fixed answer on an unchecked record: the first match.
  g.Regions = {{.ID = "de", .Name = "first"}, {.ID = "ru"}, {.ID = "de", .Name = "second"}};
  // The second link is stored with the higher id first. Only links stored lower id first are
  // found, so de-ru answers 40 from either side while us-de answers from neither.
  g.Backbone = {{"de", "ru", 40}, {"us", "de", 90}};
  ASSERT_NE(g.Region("de"), nullptr);
  EXPECT_EQ(g.Region("de")->Name, "first");
  EXPECT_EQ(g.Region("DE"), nullptr);
  EXPECT_EQ(g.Region(""), nullptr);

  struct Case {
    const char* a;
    const char* b;
    // nullopt means no known link, which differs from 0: a region to itself costs 0, even for an
    // id such as "xx" that the game does not have.
    std::optional<double> want;
  } cases[] = {
      {"de", "ru", 40}, {"ru", "de", 40}, {"xx", "xx", 0}, {"de", "us", std::nullopt}, {"us", "de", std::nullopt},
      {"de", "fr", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(g.BackboneMs(c.a, c.b), c.want) << c.a << " " << c.b;
}

// The base that every row of the rules table alters. It must pass strict validation, or rows would
// fail for the wrong reason. Rows rely on its two regions in this order, and on "eu" sorting
// before "ru" for the backbone links.
Game ValidGame() {
  Game g;
  g.ID = "g1";
  g.Name = "Game";
  g.Regions = {
      {.ID = "eu", .Name = "Europe", .CIDRs = {P("185.1.0.0/16")}},
      {.ID = "ru", .Name = "Russia", .CIDRs = {P("2001:db8::/32")}},
  };
  return g;
}

TEST(Validate, RulesAndMessages) {
  // Both lists are spelled out in the order the messages print them, so adding or moving a store
  // or genre means editing them here too.
  const std::string stores = "steam, epic, riot, gog, ubisoft, battlenet, ea";
  const std::string genres =
      "shooter, battle-royale, moba, strategy, rpg, mmo, action, survival, horror, coop, party, sandbox, vehicles, "
      "racing, sports, fighting, card, simulator";
  // The explicit reference return matters: plain deduction would return a copy, and the rows would
  // change that instead of the game.
  auto eu = [](Game& g) -> Region& { return g.Regions[0]; };
  struct Case {
    const char* what;
    std::function<void(Game&)> change;
    // Backbone times from 0 to 1000 are valid, both ends included. Messages show them without
    // decimals, halves going to the even number: 1000.5 reads 1000, 1001.5 reads 1002, and -0.4
    // reads -0.
    std::string want;  // empty: valid
    // Strict demands prefixes in each region. Otherwise a selector may stand in for them, and the
    // message for having neither differs.
    bool strict = true;
  } cases[] = {
      {"valid", [](Game&) {}, ""},
      {"kind game", [](Game& g) { g.Kind = "game"; }, ""},
      {"longest id", [](Game& g) { g.ID = std::string(63, 'a'); }, ""},
      {"id digits and hyphens", [](Game& g) { g.ID = "9-lives-"; }, ""},
      {"upper-case id", [](Game& g) { g.ID = "G1"; }, R"(game "G1": id must match ^[a-z0-9][a-z0-9-]{0,62}$)"},
      {"id too long", [](Game& g) { g.ID = std::string(64, 'a'); }, "game \"" + std::string(64, 'a') + "\": id must match ^[a-z0-9][a-z0-9-]{0,62}$"},
      {"leading hyphen", [](Game& g) { g.ID = "-g"; }, R"(game "-g": id must match ^[a-z0-9][a-z0-9-]{0,62}$)"},
      {"id with newline", [](Game& g) { g.ID = "g1\n"; }, R"(game "g1\n": id must match ^[a-z0-9][a-z0-9-]{0,62}$)"},
      {"no name before no regions", [](Game& g) { g.Name.clear(); g.Regions.clear(); }, "game g1: name is required"},
      {"no regions", [](Game& g) { g.Regions.clear(); }, "game g1: at least one region is required"},
      {"kind", [](Game& g) { g.Kind = "mod"; }, R"(game g1: kind must be "game" or "app")"},
      {"launcher on a game", [](Game& g) { g.Launcher = "steam"; },
       R"(game g1: launcher "steam" must be a store ()" + stores + ") of an app"},
      {"unknown launcher", [](Game& g) { g.Kind = "app"; g.Launcher = "origin"; },
       R"(game g1: launcher "origin" must be a store ()" + stores + ") of an app"},
      {"launcher of an app", [](Game& g) { g.Kind = "app"; g.Launcher = "ea"; }, ""},
      {"five genres", [](Game& g) { g.Genres = {"rpg", "mmo", "coop", "card", "party"}; }, "game g1: at most 4 genres"},
      {"unknown genre", [](Game& g) { g.Genres = {"rpg", "puzzle"}; },
       R"(game g1: unknown genre "puzzle" (known: )" + genres + ")"},
      {"genre twice", [](Game& g) { g.Genres = {"rpg", "mmo", "rpg"}; }, "game g1: genre rpg twice"},
      {"with itself", [](Game& g) { g.With = {"discord", "g1"}; }, R"(game g1: with: "g1" is not another app's id)"},
      {"with bad id", [](Game& g) { g.With = {"Discord"}; }, R"(game g1: with: "Discord" is not another app's id)"},
      {"unknown store", [](Game& g) { g.Stores = {{"itch", {"1"}}}; }, R"(game g1: unknown store "itch" (known: )" + stores + ")"},
      {"store without ids", [](Game& g) { g.Stores = {{"steam", {}}}; }, "game g1: store steam has no ids"},
      {"network reserved", [](Game& g) { g.Network = {P("10.0.0.0/16")}; },
       "game g1: network: prefix 10.0.0.0/16 overlaps reserved range 10.0.0.0/8"},
      {"host bits", [&](Game& g) { eu(g).CIDRs = {P("1.2.3.4/16")}; },
       "game g1/eu: prefix 1.2.3.4/16 has host bits set (use 1.2.0.0/16)"},
      {"too broad v4", [&](Game& g) { eu(g).CIDRs = {P("2.0.0.0/7")}; }, "game g1/eu: prefix 2.0.0.0/7 is too broad"},
      {"broadest v4", [&](Game& g) { eu(g).CIDRs = {P("2.0.0.0/8")}; }, ""},
      {"too broad v6", [&](Game& g) { eu(g).CIDRs = {P("2000::/15")}; }, "game g1/eu: prefix 2000::/15 is too broad"},
      {"v6 documentation", [&](Game& g) { eu(g).CIDRs = {P("2001:db8::/32")}; }, ""},
      {"v6 reserved", [&](Game& g) { eu(g).CIDRs = {P("fd00::/16")}; }, "game g1/eu: prefix fd00::/16 overlaps reserved range fc00::/7"},
      {"mapped is v6 for breadth", [&](Game& g) { eu(g).CIDRs = {P("::ffff:16.0.0.0/100")}; }, ""},
      {"mapped private", [&](Game& g) { eu(g).CIDRs = {P("::ffff:10.1.0.0/112")}; },
       "game g1/eu: prefix ::ffff:10.1.0.0/112 overlaps reserved range 10.0.0.0/8"},
      {"first reserved range", [&](Game& g) { eu(g).CIDRs = {P("::/80")}; },
       "game g1/eu: prefix ::/80 overlaps reserved range 0.0.0.0/8"},
      {"multicast", [&](Game& g) { eu(g).CIDRs = {P("185.1.0.0/16"), P("230.0.0.0/8")}; },
       "game g1/eu: prefix 230.0.0.0/8 overlaps reserved range 224.0.0.0/3"},
      {"invalid prefix", [&](Game& g) { eu(g).CIDRs = {Prefix()}; }, "game g1/eu: invalid prefix"},
      {"region id", [&](Game& g) { eu(g).ID = "EU"; }, R"(game g1: region "EU": bad id)"},
      {"duplicate region", [](Game& g) { g.Regions[1].ID = "eu"; }, "game g1: duplicate region eu"},
      {"region name", [&](Game& g) { eu(g).Name.clear(); }, "game g1/eu: name is required"},
      {"no prefixes", [&](Game& g) { eu(g).CIDRs.clear(); }, "game g1/eu: no prefixes"},
      {"no prefixes nor select", [&](Game& g) { eu(g).CIDRs.clear(); }, "game g1/eu: needs cidrs or select", false},
      {"select stands in", [&](Game& g) { eu(g).CIDRs.clear(); eu(g).Select = std::make_shared<Selector>(); }, "", false},
      {"select not in strict", [&](Game& g) { eu(g).CIDRs.clear(); eu(g).Select = std::make_shared<Selector>(); },
       "game g1/eu: no prefixes"},
      {"port proto", [&](Game& g) { eu(g).Ports = {{"udp", 1, 2}, {"UDP", 1, 2}}; }, R"(game g1/eu: port proto "UDP")"},
      {"port zero", [&](Game& g) { eu(g).Ports = {{"tcp", 0, 10}}; }, "game g1/eu: bad port range 0-10"},
      {"port reversed", [&](Game& g) { eu(g).Ports = {{"tcp", 20, 10}}; }, "game g1/eu: bad port range 20-10"},
      {"one port", [&](Game& g) { eu(g).Ports = {{"tcp", 65535, 65535}}; }, ""},
      {"probe", [&](Game& g) { eu(g).Probes = {{"1.2.3.4:9", "icmp"}}; },
       R"(game g1/eu: probe "1.2.3.4:9": icmp target must be an IP address)"},
      {"lower-case country", [&](Game& g) { eu(g).AvoidExitCountries = {"ru"}; },
       R"(game g1/eu: avoid_exit_countries: "ru" is not a country code like RU)"},
      {"long country", [&](Game& g) { eu(g).AvoidExitCountries = {"DE"}; eu(g).FallbackExitCountries = {"DEU"}; },
       R"(game g1/eu: fallback_exit_countries: "DEU" is not a country code like RU)"},
      {"mixed-case country", [&](Game& g) { eu(g).FallbackExitCountries = {"De"}; },
       R"(game g1/eu: fallback_exit_countries: "De" is not a country code like RU)"},
      {"backbone", [](Game& g) { g.Backbone = {{"eu", "ru", 0}, {"eu", "ru", 1000}}; }, ""},
      {"backbone order", [](Game& g) { g.Backbone = {{"ru", "eu", 40}}; }, "game g1: bad backbone link ru\u2013eu 40 ms"},
      {"backbone same", [](Game& g) { g.Backbone = {{"eu", "eu", 1}}; }, "game g1: bad backbone link eu\u2013eu 1 ms"},
      {"backbone unknown", [](Game& g) { g.Backbone = {{"eu", "us", 1}}; }, "game g1: bad backbone link eu\u2013us 1 ms"},
      {"backbone slow", [](Game& g) { g.Backbone = {{"eu", "ru", 1000.5}}; }, "game g1: bad backbone link eu\u2013ru 1000 ms"},
      {"backbone slower", [](Game& g) { g.Backbone = {{"eu", "ru", 1001.5}}; }, "game g1: bad backbone link eu\u2013ru 1002 ms"},
      {"backbone negative", [](Game& g) { g.Backbone = {{"eu", "ru", -0.4}}; }, "game g1: bad backbone link eu\u2013ru -0 ms"},
      {"backbone NaN", [](Game& g) { g.Backbone = {{"eu", "ru", std::nan("")}}; }, "game g1: bad backbone link eu\u2013ru NaN ms"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that no change carries over to the next.
    Game g = ValidGame();
    c.change(g);
    auto r = g.Validate(c.strict);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r) << c.what << ": " << r.error().Text();
    } else {
      // Fatal, since the lines below read the error; the remaining rows are then not run.
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Text(), c.want) << c.what;
      EXPECT_EQ(r.error().Code(), Errc::Invalid) << c.what;
    }
  }
}

// Called directly on the target, the message lacks the "game g1/eu: " that the game's own Validate
// puts before it. An IPv6 address needs brackets once a port follows, and method names are
// case-sensitive.
TEST(Validate, ProbeTargets) {
  struct Case {
    ProbeTarget t;
    std::string want;
  } cases[] = {
      {{"1.2.3.4", "icmp"}, ""},
      {{"2001:db8::1", "icmp"}, ""},
      {{"host.example", "icmp"}, R"(probe "host.example": icmp target must be an IP address)"},
      {{"1.2.3.4:7", "udp-echo"}, ""},
      {{"[2001:db8::1]:7", "udp-echo"}, ""},
      {{"1.2.3.4", "udp-echo"}, R"(probe "1.2.3.4": udp-echo target must be ip:port)"},
      {{"1.2.3.4:70000", "udp-echo"}, R"(probe "1.2.3.4:70000": udp-echo target must be ip:port)"},
      {{"1.2.3.4", "ICMP"}, R"(probe "1.2.3.4": unknown method "ICMP")"},
      {{"", ""}, R"(probe "": unknown method "")"},
  };
  for (const auto& c : cases) {
    auto r = c.t.Validate();
    // Success is mapped to the empty string, so one comparison serves valid and invalid rows
    // alike.
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.t.Address << " " << c.t.Method;
  }
  EXPECT_TRUE(CheckGenres({}));
  // Four genres is the upper limit; the table above has the refusal of five.
  EXPECT_TRUE(CheckGenres({"shooter", "battle-royale", "moba", "simulator"}));
}

}  // namespace
}  // namespace velmo::rules
