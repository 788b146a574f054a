/*
 * Checks the Wi-Fi functions along the path of the data: raw service buffers become a Connection
 * and a list of BSS, link() joins them into a WiFiLink, and that becomes texts, worst values and a
 * report. The buffers are built by hand, with the put helpers writing fields at fixed offsets. The
 * last test runs wifiInfo and wifiGameMode over a fake backend.
 */
#include "desktop/live/watchers/wifi.h"

#include <cstring>

#include <gtest/gtest.h>

#include "desktop/live/watchers/wifi_fake.h"

namespace velmo::desktop {
namespace {

// Lowest byte first, whatever the host's order: 2437000 (0x252F88) is stored as 88 2F 25 00.
// Nothing checks the range, so at + 4 must lie within the buffer.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
// The announced length is apart from the text so that a test can make the two disagree. The length
// takes 4 bytes, the name at most 32 after it.
void putSSID(std::vector<std::uint8_t>& b, std::size_t at, const std::string& s, std::uint32_t len) {
  put32(b, at, len);
  std::memcpy(b.data() + at + 4, s.data(), std::min<std::size_t>(s.size(), 32));
}
void putMAC(std::vector<std::uint8_t>& b, std::size_t at, const MAC& m) { std::memcpy(b.data() + at, m.data(), 6); }

const MAC kAP = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
// Differs from kAP in the last byte only, so a comparison of fewer than six bytes would confuse
// the two.
const MAC kOther = {0x10, 0x20, 0x30, 0x40, 0x50, 0x61};

// WLAN_CONNECTION_ATTRIBUTES with the fields that are read.
std::vector<std::uint8_t> connection(std::uint32_t state, const std::string& ssid, std::uint32_t len) {
  // The filler is not zero, so a field read from a wrong offset gives an absurd value instead of
  // one that passes for unset.
  std::vector<std::uint8_t> b(604, 0xEE);
  put32(b, 0, state);
  putSSID(b, 520, ssid, len);
  putMAC(b, 560, kAP);
  put32(b, 568, 10);       // PHY type: 802.11ax
  put32(b, 576, 77);       // signal quality
  put32(b, 580, 866700);   // receive rate, kbit/s
  put32(b, 584, 433300);   // transmit rate
  return b;
}

TEST(WiFi, ParseConnection) {
  auto c = parseConnection(connection(1, "Home", 4));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Connection{"Home", kAP, 10, 77, 866700, 433300}));

  // The length claims 200 bytes but the field holds 32, so the name is cut there and does not run
  // into the bytes behind it.
  auto longName = parseConnection(connection(1, std::string(32, 'x'), 200));
  ASSERT_TRUE(longName);
  EXPECT_EQ(longName->ssid, std::string(32, 'x'));

  EXPECT_FALSE(parseConnection(connection(2, "Home", 4)));  // associating, not connected
  auto shortBuf = connection(1, "Home", 4);
  // One byte short of the full 604: the whole buffer is refused, even though the fields read here
  // would still fit.
  shortBuf.resize(603);
  EXPECT_FALSE(parseConnection(shortBuf));
}

TEST(WiFi, ParseBSSList) {
  // Three items announced, two lie in the buffer.
  std::vector<std::uint8_t> b(8 + 2 * 360 + 100, 0xEE);
  // Items are 360 bytes each after an 8-byte header, so the second starts at 368. The third would
  // need bytes 728 to 1087, but the buffer ends at 828, so it is dropped while the first two are
  // kept.
  put32(b, 0, std::uint32_t(b.size()));
  put32(b, 4, 3);
  putSSID(b, 8, "Home", 4);
  putMAC(b, 8 + 40, kAP);
  // A negative level is stored as its unsigned 32-bit pattern and must come back signed.
  put32(b, 8 + 56, std::uint32_t(-61));
  put32(b, 8 + 92, 2437000);
  putSSID(b, 368, "Home-5G", 7);
  putMAC(b, 368 + 40, kOther);
  put32(b, 368 + 56, std::uint32_t(-72));
  // Rounding would give 5181 MHz; cutting gives the 5180 expected below.
  put32(b, 368 + 92, 5180999);  // kHz, whole division
  auto l = parseBSSList(b);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], (BSS{"Home", kAP, -61, 2437}));
  EXPECT_EQ(l[1], (BSS{"Home-5G", kOther, -72, 5180}));

  EXPECT_TRUE(parseBSSList(std::vector<std::uint8_t>(7, 0)).empty());
  std::vector<std::uint8_t> huge(8, 0);
  // The count alone must not decide how much is read: here no item follows the header.
  put32(huge, 4, 0xFFFFFFFF);
  EXPECT_TRUE(parseBSSList(huge).empty());
}

TEST(WiFi, LinkFromTheAccessPoints) {
  Connection c{"Home_2.4G", kAP, 8, 60, 29600, 29400};
  // Every call sets its own last address byte, so none of these is taken for the connected access
  // point.
  auto ap = [](const std::string& ssid, std::uint8_t last, int rssi, int freq) {
    MAC m = kOther;
    m[5] = last;
    return BSS{ssid, m, rssi, freq};
  };
  std::vector<BSS> aps = {
      BSS{"Home_2.4G", kAP, -55, 2437},
      ap("home_5G", 1, -73, 5180),  // too faint
      ap("n1", 2, -80, 2437), ap("n2", 3, -80, 2437), ap("n3", 4, -80, 2442),
  };
  WiFiLink l = link(0, aps, c);
  EXPECT_EQ(l.RSSI, -55);  // from the scan when the RSSI query gave nothing
  EXPECT_EQ(l.FreqMHz, 2437);
  EXPECT_EQ(l.band(), "2,4 ГГц");
  // Rates are rounded to whole Mbit/s: 29600 kbit/s gives 30 and 29400 gives 29.
  EXPECT_EQ(l.RxMbps, 30);
  EXPECT_EQ(l.TxMbps, 29);
  EXPECT_EQ(l.Phy, "Wi-Fi 5");
  // n1 and n2 share 2437 MHz. The connected access point is not counted, nor is n3 on 2442.
  EXPECT_EQ(l.SameChannel, 2);
  EXPECT_FALSE(l.Alt5);

  // -72 dBm is just loud enough for the alternative network, where -73 above was not.
  aps[1].rssi = -72;
  EXPECT_TRUE(link(-40, aps, c).Alt5);
  // A level from the query wins over the scan's -55.
  EXPECT_EQ(link(-40, aps, c).RSSI, -40);

  // The connected access point not heard: nothing known of the band.
  aps.erase(aps.begin());
  // Without its own frequency the link claims no neighbours and no alternative, though home_5G is
  // still in the list at -72. Only the queried level remains.
  WiFiLink unknown = link(-50, aps, c);
  EXPECT_EQ(unknown.FreqMHz, 0);
  EXPECT_EQ(unknown.band(), "");
  EXPECT_FALSE(unknown.Alt5);
  EXPECT_EQ(unknown.SameChannel, 0);
  EXPECT_EQ(unknown.RSSI, -50);
}

// Readings no radio gives are unknown, not shown or reported.
TEST(WiFi, ReadingsOutOfBoundsAreUnknown) {
  std::vector<BSS> aps = {BSS{"Home", kAP, -300, 5180}};
  Connection c{"Home", kAP, 8, 250, 0xffffffffu, 0xffffffffu};
  WiFiLink l = link(-300, aps, c);
  EXPECT_EQ(l.Signal, 0);
  EXPECT_EQ(l.RSSI, 0);  // neither the query's nor the scan's
  EXPECT_EQ(l.RxMbps, 0);
  EXPECT_EQ(l.TxMbps, 0);
  c.signal = -1;
  // A positive level is refused as well, and the scan's -300 cannot stand in for it, so the result
  // is the 0 that means unknown.
  EXPECT_EQ(link(1, aps, c).Signal, 0);
  EXPECT_EQ(link(1, aps, c).RSSI, 0);
  // The edges of the bounds are kept.
  c.signal = 100;
  // 100,000,000 kbit/s is 100,000 Mbit/s, the highest rate checked as kept.
  c.rxKbps = 100'000'000;
  l = link(-120, aps, c);
  EXPECT_EQ(l.Signal, 100);
  EXPECT_EQ(l.RSSI, -120);
  EXPECT_EQ(l.RxMbps, 100'000);
}

TEST(WiFi, SameNetwork) {
  struct Case {
    const char* cand;
    const char* cur;
    bool want;
  };
  // Case is ignored and a band ending may differ or be absent. Only one ending goes: Home_2.4G_5G
  // does not become Home. -6G is no such ending, and names with nothing left before the ending
  // never match.
  const Case cases[] = {
      {"Home", "home", true},         {"home-5g", "Home", true},   {"HOME_5GHZ", "Home", true},
      {"Home 5G", "Home", true},      {"Home5G", "Home", true},    {"Home_5", "Home", true},
      {"Home_5G", "Home_2.4G", true}, {"Home-5g", "home-2.4g", true}, {"Home_5g", "Home_2g", true},
      {"Home-6G", "Home", false},     {"Other_5G", "Home", false}, {"", "", false},
      {"_5g", "", false},             {"Home_2.4G_5G", "Home", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameNetwork(c.cand, c.cur), c.want) << c.cand << " / " << c.cur;
}

TEST(WiFi, BandPhyWeakSlowSummary) {
  struct Band {
    int f;
    const char* name;
  };
  // Values on both sides of each edge, so a bound moved by one MHz fails.
  for (auto [f, name] : {Band{0, ""}, Band{2399, ""}, Band{2400, "2,4 ГГц"}, Band{2499, "2,4 ГГц"},
                         Band{4900, "5 ГГц"}, Band{5924, "5 ГГц"}, Band{5925, "6 ГГц"}, Band{7199, "6 ГГц"},
                         Band{7200, ""}}) {
    WiFiLink l;
    l.FreqMHz = f;
    EXPECT_EQ(l.band(), name) << f;
  }
  EXPECT_EQ(phyName(4), "802.11a/b/g");
  EXPECT_EQ(phyName(7), "Wi-Fi 4");
  EXPECT_EQ(phyName(9), "");
  EXPECT_EQ(phyName(11), "Wi-Fi 7");

  auto weak = [](int rssi, int signal) {
    WiFiLink l;
    l.RSSI = rssi;
    l.Signal = signal;
    return l.weak();
  };
  // A known RSSI decides alone, even against the quality: -70 is weak at 99% and -69 is not at 1%.
  // The quality counts only when the RSSI is 0, and two zeros mean unknown, not weak.
  EXPECT_TRUE(weak(-70, 99));
  EXPECT_FALSE(weak(-69, 1));
  EXPECT_TRUE(weak(0, 49));
  EXPECT_FALSE(weak(0, 50));
  EXPECT_FALSE(weak(0, 0));

  WiFiLink l;
  // A rate of 0 is unknown, so an empty link is not slow.
  EXPECT_FALSE(l.slow());
  EXPECT_EQ(l.summary(), "");
  l.RxMbps = 29;
  EXPECT_TRUE(l.slow());
  l.FreqMHz = 5180;
  l.Signal = 80;
  l.RxMbps = 433;
  EXPECT_EQ(l.summary(), "5 ГГц · сигнал 80% · 433 Мбит/с");
}

TEST(WiFi, Advice) {
  const std::string cable = "Надёжнее всего — кабель от роутера к компьютеру.";
  const std::string alt = "Ваш роутер раздаёт и 5 ГГц — подключитесь к этой сети: там шире канал и нет соседей.";
  const std::string weak =
      "Сигнал слабый: поставьте роутер ближе или в прямой видимости, без стен и шкафов между ним и компьютером.";
  auto mk = [](int freq, bool alt5, int same, int rssi, double rx) {
    WiFiLink l;
    l.FreqMHz = freq;
    l.Alt5 = alt5;
    l.SameChannel = same;
    l.RSSI = rssi;
    l.RxMbps = rx;
    return l;
  };
  EXPECT_EQ(wifiAdvice(mk(5180, false, 9, -50, 400)), cable);
  // With a 5 GHz network at hand the crowded-channel advice is left out, despite nine neighbours.
  EXPECT_EQ(wifiAdvice(mk(2437, true, 9, -50, 400)), alt + " " + cable);
  // Three neighbours are tolerated; the fourth brings the advice.
  EXPECT_EQ(wifiAdvice(mk(2437, false, 3, -50, 400)), cable);
  EXPECT_EQ(wifiAdvice(mk(2437, false, 4, -50, 400)),
            "На вашем канале 2,4 ГГц ещё 4 сетей соседей: включите в роутере 5 ГГц или смените канал на 1, 6 или 11. " +
                cable);
  EXPECT_EQ(wifiAdvice(mk(5180, false, 0, -75, 20)), weak + " " + cable);  // weak hides slow
  EXPECT_EQ(wifiAdvice(mk(5180, false, 0, -50, 20)),
            "Связь с роутером всего 20 Мбит/с: любая загрузка в квартире ставит пакеты игры в очередь. " + cable);
}

TEST(WiFi, ModeEvent) {
  // With neither part on there is nothing to tell, so both texts are empty.
  EXPECT_EQ(wifiModeEvent(false, false, nullptr), (std::pair<std::string, std::string>{}));
  WiFiLink l;
  l.FreqMHz = 5180;
  l.Signal = 70;
  auto [text, note] = wifiModeEvent(true, true, &l);
  // The rate was left at 0, so the title has no speed part.
  EXPECT_EQ(text, "Wi-Fi в режиме игры: 5 ГГц · сигнал 70%");
  EXPECT_EQ(note,
            "До конца матча Windows не ищет другие сети (каждый такой поиск — скачок пинга) и не усыпляет Wi-Fi "
            "между пакетами, а пакеты игры идут в быструю очередь роутера (WMM), впереди загрузок в квартире. "
            "После матча всё вернётся само.");
  auto only = wifiModeEvent(false, true, nullptr);
  EXPECT_EQ(only.first, "Wi-Fi в режиме игры");
  EXPECT_EQ(only.second,
            "До конца матча пакеты игры идут в быструю очередь роутера (WMM), впереди загрузок в квартире. После "
            "матча всё вернётся само.");
}

TEST(WiFi, WorstValuesAndReport) {
  WiFiLink worst{"Home", 70, -60, 2437, 300, 200, "Wi-Fi 5", false, 1};
  // Zeros are unknown and do not count as worse: RSSI stays -60 and the receive rate 300. The
  // frequency follows the latest known one, while the name, the generation and the transmit rate
  // stay those of the first reading.
  foldWorst(worst, WiFiLink{"Other", 80, 0, 5180, 0, 100, "Wi-Fi 6", true, 0});
  // Now -75 and 150 are worse and are taken. Alt5 stays true once seen, and the neighbour count
  // keeps its maximum, 3.
  foldWorst(worst, WiFiLink{"Other", 0, -75, 0, 150, 100, "", false, 3});
  EXPECT_EQ(worst, (WiFiLink{"Home", 70, -75, 5180, 150, 200, "Wi-Fi 5", true, 3}));
  auto r = wifiReport(worst, true, false);
  EXPECT_EQ(r, (apitypes::WiFiReport{"5", 70, -75, 150, "Wi-Fi 5", true, 3, true, false}));
  worst.FreqMHz = 2412;
  // The report writes the band with a point and no unit, unlike the comma of the shown name.
  EXPECT_EQ(wifiReport(worst, false, true).Band, "2.4");
  worst.FreqMHz = 0;
  EXPECT_EQ(wifiReport(worst, false, true).Band, "");
}

TEST(WiFi, SSIDFromElementsAndQuality) {
  auto bytes = [](std::initializer_list<int> v) {
    std::vector<std::uint8_t> b;
    for (int x : v) b.push_back(std::uint8_t(x));
    return b;
  };
  // Elements are an id, a length and that many bytes. Id 1 is stepped over by its length of 2,
  // then id 0 with length 4 gives the name.
  EXPECT_EQ(ssidFromIEs(bytes({1, 2, 0x82, 0x84, 0, 4, 'H', 'o', 'm', 'e', 3, 1, 6})), "Home");
  EXPECT_EQ(ssidFromIEs(bytes({0, 0})), "");              // hidden network
  EXPECT_EQ(ssidFromIEs(bytes({0, 5, 'H', 'o'})), "");     // cut short
  EXPECT_EQ(ssidFromIEs(bytes({1, 9, 1, 2})), "");         // an element past the end
  EXPECT_EQ(ssidFromIEs(bytes({})), "");
  std::vector<std::uint8_t> big = {0, 40};
  big.resize(42, 'x');
  EXPECT_EQ(ssidFromIEs(big), std::string(32, 'x'));

  // Linear between -100 and -50 dBm, two percent per dBm, and clamped outside: -75 gives 50.
  EXPECT_EQ(signalQuality(-100), 0);
  EXPECT_EQ(signalQuality(-120), 0);
  EXPECT_EQ(signalQuality(-75), 50);
  EXPECT_EQ(signalQuality(-50), 100);
  EXPECT_EQ(signalQuality(-20), 100);
}

TEST(WiFi, InfoAndGameModeOverTheBackend) {
  FakeWLAN w;
  EXPECT_FALSE(wifiInfo(w, 7));
  w.current = Connection{"Home", kAP, 7, 50, 54000, 54000};
  w.networks = {BSS{"Home", kAP, -66, 2412}};
  auto l = wifiInfo(w, 7);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->RSSI, -66);
  EXPECT_EQ(l->Phy, "Wi-Fi 4");

  // One setting refused: the mode is on until the undo.
  w.refuseScan = true;
  auto undo = wifiGameMode(w, 7);
  ASSERT_TRUE(undo);
  EXPECT_TRUE(w.settings->streaming);
  EXPECT_EQ(w.settings->open, 1);
  // Copies of the undo share one state: after the copy has run, calling the original must not
  // close the client again.
  auto copy = *undo;
  copy();
  EXPECT_EQ(w.settings->open, 0);
  EXPECT_FALSE(w.settings->streaming);
  (*undo)();  // a second call does nothing

  // Both refused: an error naming both, and no client left open.
  w.refuseStreaming = true;
  auto both = wifiGameMode(w, 7);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "background scan: not supported; streaming mode: not supported");
  EXPECT_EQ(w.settings->open, 0);

  w.refuseOpen = true;
  EXPECT_FALSE(wifiGameMode(w, 7));
}

}  // namespace
}  // namespace velmo::desktop
