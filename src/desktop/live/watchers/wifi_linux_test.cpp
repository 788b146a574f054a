/*
 * Tests the Linux WLAN service in two ways: against the loopback interface, where every call has
 * to fail in its documented manner, and against hand-built nl80211 answers. Attr and Cat nest
 * attributes into byte buffers, Scan and Station wrap them as whole answers with exchangeable
 * fields, and the parsers read them without a kernel. Each table of bad answers changes one thing
 * at a time, and the parser must return none for it.
 */
#include <linux/nl80211.h>
#include <net/if.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/live/watchers/wifi.h"
#include "desktop/live/watchers/wifi_linux.h"

namespace velmo::desktop {
namespace {

// No test machine has a Wi-Fi adapter: an adapter that is not one gives a
// clean failure, never a hang, and the game mode is not supported.
TEST(WiFiLinux, AnAdapterThatIsNotWiFi) {
  auto w = NewWLAN();
  // The loopback interface stands for a valid index without wireless; the check below keeps index
  // 0 from making the test meaningless.
  std::uint64_t lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_FALSE(w->Current(lo));
  EXPECT_EQ(w->RSSI(lo), 0);
  EXPECT_TRUE(w->Networks(lo).empty());
  EXPECT_FALSE(wifiInfo(*w, lo));
  auto mode = wifiGameMode(*w, lo);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Code(), Errc::Unsupported);
  // Both refusals appear, scan first, which shows that the second setting was still tried after
  // the first had failed.
  EXPECT_EQ(mode.error().Text(), "background scan: not supported; streaming mode: not supported");
}

// ---- answers as bytes ----

using Bytes = std::vector<std::uint8_t>;

// One netlink attribute: length, type, payload, padding to four bytes.
Bytes Attr(int type, const Bytes& payload) {
  Bytes out(4);
  // The length counts header and payload but not the padding: a six-byte address gives length 10
  // in a 12-byte attribute.
  std::uint16_t len = std::uint16_t(4 + payload.size()), t = std::uint16_t(type);
  std::memcpy(out.data(), &len, 2);
  std::memcpy(out.data() + 2, &t, 2);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize((out.size() + 3) / 4 * 4);
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
template <class T>
Bytes Num(T v) {
  Bytes out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

const Bytes kBSSID = {2, 0, 0, 0, 0, 7};
// One SSID element: id 0, length 4, then the name.
const Bytes kIEs = {0, 4, 'h', 'o', 'm', 'e'};

Bytes Scan(const Bytes& freq, const Bytes& status) {
  return Attr(NL80211_ATTR_BSS, Cat({Attr(NL80211_BSS_BSSID, kBSSID), Attr(NL80211_BSS_SIGNAL_MBM, Num<std::int32_t>(-4500)),
                                     Attr(NL80211_BSS_INFORMATION_ELEMENTS, kIEs), Attr(NL80211_BSS_FREQUENCY, freq),
                                     Attr(NL80211_BSS_STATUS, status)}));
}

TEST(WiFiLinux, ScanAnswers) {
  auto h = parseScanAnswer(Scan(Num<std::uint32_t>(5180), Num<std::uint32_t>(NL80211_BSS_STATUS_ASSOCIATED)));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->bss, (BSS{"home", {2, 0, 0, 0, 0, 7}, -45, 5180}));
  EXPECT_TRUE(h->associated);

  // A value shorter than its type is refused, never read past its end; so
  // is an attribute that claims more bytes than the answer holds.
  Bytes past = Scan(Num<std::uint32_t>(5180), {});
  // Status is empty here, so its four-byte header is the last thing in the buffer. Cutting it
  // leaves 44 bytes while the outer attribute still claims 48.
  past.resize(past.size() - 4);
  struct Case {
    const char* name;
    Bytes answer;
  } const cases[] = {
      {"empty frequency", Scan({}, Num<std::uint32_t>(1))},
      {"empty status", Scan(Num<std::uint32_t>(5180), {})},
      {"short status", Scan(Num<std::uint32_t>(5180), Num<std::uint16_t>(1))},
      {"short bssid", Attr(NL80211_ATTR_BSS, Attr(NL80211_BSS_BSSID, {1, 2, 3}))},
      {"cut short", past},
      {"no bss", Attr(NL80211_ATTR_IFINDEX, Num<std::uint32_t>(3))},
  };
  // The name is printed on failure, as the cases share this one line.
  for (const auto& c : cases) EXPECT_FALSE(parseScanAnswer(c.answer)) << c.name;
}

// The receive rate is VHT with a 32-bit bitrate, the transmit rate plain with a 16-bit one, so a
// single answer covers both widths.
Bytes Station(const Bytes& signal, const Bytes& rx32) {
  return Attr(NL80211_ATTR_STA_INFO,
              Cat({Attr(NL80211_STA_INFO_RX_BITRATE,
                        Cat({Attr(NL80211_RATE_INFO_VHT_MCS, Num<std::uint8_t>(9)), Attr(NL80211_RATE_INFO_BITRATE32, rx32)})),
                   Attr(NL80211_STA_INFO_TX_BITRATE, Attr(NL80211_RATE_INFO_BITRATE, Num<std::uint16_t>(540))),
                   Attr(NL80211_STA_INFO_SIGNAL, signal)}));
}

TEST(WiFiLinux, StationAnswers) {
  auto s = parseStationAnswer(Station(Num<std::int8_t>(-52), Num<std::uint32_t>(8667)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal, -52);
  // Units of 100 kbit/s: 8667 becomes 866700, and 540 below becomes 54000.
  EXPECT_EQ(s->rxKbps, 866700u);
  EXPECT_EQ(s->txKbps, 54000u);
  // The larger of receive (VHT, 8) and transmit (6).
  EXPECT_EQ(s->phy, 8u);
  // A rate past what 32 bits of kbit/s hold is unknown, not wrapped.
  auto huge = parseStationAnswer(Station(Num<std::int8_t>(-52), Num<std::uint32_t>(0xffffffffu)));
  // The answer as a whole stays valid; only the rate that does not fit is given up.
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->rxKbps, 0u);

  struct Case {
    const char* name;
    Bytes answer;
  } const cases[] = {
      {"empty signal", Station({}, Num<std::uint32_t>(8667))},
      {"empty bitrate32", Station(Num<std::int8_t>(-52), {})},
      {"short bitrate32", Station(Num<std::int8_t>(-52), Num<std::uint16_t>(8))},
      {"empty bitrate", Attr(NL80211_ATTR_STA_INFO, Attr(NL80211_STA_INFO_TX_BITRATE, Attr(NL80211_RATE_INFO_BITRATE, {})))},
      {"no station", Attr(NL80211_ATTR_IFINDEX, Num<std::uint32_t>(3))},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseStationAnswer(c.answer)) << c.name;
}

}  // namespace
}  // namespace velmo::desktop
