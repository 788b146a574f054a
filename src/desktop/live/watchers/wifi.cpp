/*
 * Reads the system's raw Wi-Fi structures and turns them into a WiFiLink, a report and an event
 * text, and switches an adapter's game mode. wifiInfo is the reading path: it takes the current
 * connection, the signal and the network list from a WLAN, and link joins them by BSSID. foldWorst
 * then gathers several links into one worst case for wifiReport. Zero or an empty string stands
 * for an unknown value throughout, and the later steps depend on that.
 */
#include "desktop/live/watchers/wifi.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/strings.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

// Reads little-endian byte by byte, so the offset needs no alignment. There is no bounds check:
// callers make sure that at + 4 lies within the buffer.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// Keeps the bits and changes the sign's meaning: 0xFFFFFFC4 becomes -60.
std::int32_t i32(std::span<const std::uint8_t> b, std::size_t at) { return std::int32_t(u32(b, at)); }

// DOT11_SSID at: the length, then 32 bytes.
std::string ssidAt(std::span<const std::uint8_t> b, std::size_t at) {
  // The length comes from the buffer itself, so it is cut to the 32 bytes the field can hold; a
  // larger one would read into the next fields.
  std::size_t n = std::min<std::uint32_t>(u32(b, at), 32);
  return std::string(reinterpret_cast<const char*>(b.data() + at + 4), n);
}

MAC macAt(std::span<const std::uint8_t> b, std::size_t at) {
  MAC m{};
  std::memcpy(m.data(), b.data() + at, m.size());
  return m;
}

// WLAN_CONNECTION_ATTRIBUTES: isState (4), the connection mode (4), the
// profile name (256 UTF-16 units), then WLAN_ASSOCIATION_ATTRIBUTES at 520:
// SSID (36), BSS type (4), BSSID (6 + 2 padding), PHY type, PHY index,
// signal quality, receive and transmit rates; then the security attributes.
constexpr std::size_t kConnSize = 604;
// 4 + 4 + 256 * 2 = 520. The offsets below add up the same way: SSID and BSS type put the BSSID at
// 40, its 8 bytes put the PHY type at 48, and two 4-byte fields put the signal at 56.
constexpr std::size_t kAssoc = 520;
constexpr std::size_t kConnBSSID = kAssoc + 40;
constexpr std::size_t kConnPhy = kAssoc + 48;
constexpr std::size_t kConnSignal = kAssoc + 56;
constexpr std::size_t kConnRx = kAssoc + 60;
constexpr std::size_t kConnTx = kAssoc + 64;

// WLAN_BSS_LIST: total size, number of items, then entries of 360 bytes:
// SSID (36), PHY id (4), BSSID (6 + 2), BSS type, PHY type, RSSI at 56, link
// quality, ..., centre frequency in kHz at 92.
constexpr std::size_t kListHead = 8;
constexpr std::size_t kEntrySize = 360;
constexpr std::size_t kEntryBSSID = 40;
constexpr std::size_t kEntryRSSI = 56;
constexpr std::size_t kEntryFreq = 92;

const char* const kSuffixes[] = {"_5g", "-5g", " 5g", "5g", "_5ghz", "-5ghz", " 5ghz", "_5", "-5"};
const char* const kTwoFour[] = {"_2.4g", "-2.4g", "_2g"};

}  // namespace

std::string phyName(std::uint32_t phyType) {
  switch (phyType) {
    case 4:
    case 5:
    case 6: return "802.11a/b/g";
    case 7: return "Wi-Fi 4";
    case 8: return "Wi-Fi 5";
    case 10: return "Wi-Fi 6";
    case 11: return "Wi-Fi 7";
    default: return "";
  }
}

std::optional<Connection> parseConnection(std::span<const std::uint8_t> b) {
  // The size is tested first, so the state and every fixed offset below lie within the buffer. Any
  // state but 1 gives no connection.
  if (b.size() < kConnSize || u32(b, 0) != 1) return std::nullopt;
  Connection c;
  c.ssid = ssidAt(b, kAssoc);
  c.bssid = macAt(b, kConnBSSID);
  c.phyType = u32(b, kConnPhy);
  c.signal = static_cast<int>(u32(b, kConnSignal));
  c.rxKbps = u32(b, kConnRx);
  c.txKbps = u32(b, kConnTx);
  return c;
}

std::vector<BSS> parseBSSList(std::span<const std::uint8_t> b) {
  std::vector<BSS> out;
  if (b.size() < kListHead) return out;
  std::uint32_t n = u32(b, 4);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::size_t at = kListHead + std::size_t(i) * kEntrySize;
    // The count in the header is not relied on alone. With a count of 5 in 800 bytes, the entries
    // ending at 368 and 728 are read and the third, which would end at 1088, stops the loop.
    if (at + kEntrySize > b.size()) break;
    BSS e;
    e.ssid = ssidAt(b, at);
    e.bssid = macAt(b, at + kEntryBSSID);
    e.rssi = i32(b, at + kEntryRSSI);
    e.freqMHz = static_cast<int>(u32(b, at + kEntryFreq) / 1000);
    out.push_back(std::move(e));
  }
  return out;
}

std::string ssidFromIEs(std::span<const std::uint8_t> ies) {
  for (std::size_t at = 0; at + 2 <= ies.size();) {
    std::size_t id = ies[at], len = ies[at + 1];
    // An element whose length runs past the end stops the walk, and what was found missing so far
    // stays an empty name.
    if (at + 2 + len > ies.size()) break;
    if (id == 0) return std::string(reinterpret_cast<const char*>(ies.data() + at + 2), std::min<std::size_t>(len, 32));
    // Moves on by at least the two header bytes, so an element of zero length cannot stall the
    // loop.
    at += 2 + len;
  }
  return "";
}

// Linear between -100 dBm (0) and -50 dBm (100), and clamped outside: -65 gives 70.
int signalQuality(int dBm) { return std::clamp(2 * (dBm + 100), 0, 100); }

namespace {

// The system's readings pass only within what a radio can give; anything
// else is unknown (0): a quality of 0..100, a signal of -120..-1 dBm, a rate
// of at most 100 Gbit/s.
constexpr std::uint32_t kMaxKbps = 100'000'000;
int quality(int q) { return q >= 0 && q <= 100 ? q : 0; }
int dBm(int v) { return v >= -120 && v < 0 ? v : 0; }
// Rounds to whole megabits: 866700 kbit/s gives 867.
double mbps(std::uint32_t kbps) { return kbps <= kMaxKbps ? std::round(kbps / 1000.0) : 0; }

}  // namespace

WiFiLink link(int rssi, const std::vector<BSS>& aps, const Connection& c) {
  WiFiLink l;
  l.SSID = c.ssid;
  l.Signal = quality(c.signal);
  l.RSSI = dBm(rssi);
  l.RxMbps = mbps(c.rxKbps);
  l.TxMbps = mbps(c.txKbps);
  l.Phy = phyName(c.phyType);
  for (const auto& ap : aps) {
    if (ap.bssid != c.bssid) continue;
    l.FreqMHz = ap.freqMHz;
    // The adapter's own reading goes first; the scan's value fills in only when that one is
    // unknown.
    if (l.RSSI == 0) l.RSSI = dBm(ap.rssi);
  }
  // The neighbours are judged against the link's own frequency, hence the separate first pass.
  // Without a frequency neither count nor band means anything.
  if (l.FreqMHz == 0) return l;
  bool twoFour = l.band() == texts::kBand24;
  for (const auto& ap : aps) {
    if (ap.bssid == c.bssid) continue;
    if (ap.freqMHz == l.FreqMHz) ++l.SameChannel;
    // On 2.4 GHz, a named network of the same owner's naming at 4900 MHz or above sets Alt5. At
    // 5180 MHz a reading of -70 dBm is enough, and -75 falls short.
    if (twoFour && !ap.ssid.empty() && ap.freqMHz >= 4900 && dBm(ap.rssi) >= -72 && sameNetwork(ap.ssid, l.SSID))
      l.Alt5 = true;
  }
  return l;
}

// The match runs one way, from the current name to a 5 GHz sibling. A current "Home_2.4G" also
// gives the base "home", so "Home_5G" matches, while plain "Home" does not.
bool sameNetwork(std::string_view candidate, std::string_view current) {
  if (current.empty()) return false;
  std::string cand = ToLower(candidate), cur = ToLower(current);
  if (cand == cur) return true;
  std::vector<std::string> bases = {cur};
  for (const char* t : kTwoFour)
    if (cur.ends_with(t)) bases.push_back(cur.substr(0, cur.size() - std::strlen(t)));
  for (const char* s : kSuffixes)
    for (const auto& base : bases)
      if (cand == base + s) return true;
  return false;
}

// Without scans off or priority the pair is empty. The link may be null, and then the text goes
// without its summary.
std::pair<std::string, std::string> wifiModeEvent(bool scansOff, bool priority, const WiFiLink* l) {
  std::vector<std::string> parts;
  if (scansOff)
    parts.push_back(texts::kNoScanNote);
  if (priority) parts.push_back(texts::kWmmNote);
  if (parts.empty()) return {};
  std::string text = texts::kWifiGameMode;
  if (l) {
    if (std::string s = l->summary(); !s.empty()) text = Cat(text, ": ", s);
  }
  std::string note = texts::kUntilMatchEnd;
  for (std::size_t i = 0; i < parts.size(); ++i) note += i == 0 ? parts[i] : Cat(texts::kNoteAnd, parts[i]);
  note += texts::kAfterMatchBack;
  return {text, note};
}

// Zero is unknown and never replaces a reading: -60, then -71, then 0 leaves -71. The frequency
// follows the latest known value, and Alt5 stays set once seen. SSID, Phy and TxMbps are not
// folded, so they remain as the caller set them.
void foldWorst(WiFiLink& worst, const WiFiLink& now) {
  if (now.Signal > 0 && (worst.Signal == 0 || worst.Signal > now.Signal)) worst.Signal = now.Signal;
  if (now.RSSI != 0 && (worst.RSSI == 0 || worst.RSSI > now.RSSI)) worst.RSSI = now.RSSI;
  if (now.RxMbps > 0 && (worst.RxMbps == 0 || worst.RxMbps > now.RxMbps)) worst.RxMbps = now.RxMbps;
  if (now.FreqMHz != 0) worst.FreqMHz = now.FreqMHz;
  worst.Alt5 = worst.Alt5 || now.Alt5;
  worst.SameChannel = std::max(worst.SameChannel, now.SameChannel);
}

apitypes::WiFiReport wifiReport(const WiFiLink& worst, bool gameMode, bool priority) {
  apitypes::WiFiReport r;
  std::string b = worst.band();
  // Translates the display labels into fixed values for the report; an unknown band becomes empty.
  r.Band = b == texts::kBand24 ? "2.4" : b == texts::kBand5 ? "5" : b == texts::kBand6 ? "6" : "";
  r.Signal = worst.Signal;
  r.RSSI = worst.RSSI;
  r.RxMbps = worst.RxMbps;
  r.Phy = worst.Phy;
  r.Alt5 = worst.Alt5;
  r.SameChannel = worst.SameChannel;
  r.GameMode = gameMode;
  r.Priority = priority;
  return r;
}

std::optional<WiFiLink> wifiInfo(WLAN& w, std::uint64_t adapter) {
  auto c = w.Current(adapter);
  if (!c) return std::nullopt;
  int rssi = w.RSSI(adapter);
  return link(rssi, w.Networks(adapter), *c);
}

Result<std::function<void()>> wifiGameMode(WLAN& w, std::uint64_t adapter) {
  auto client = w.Open(adapter);
  if (!client) return Fail(client.error());
  auto scan = (*client)->SetBackgroundScan(false);
  auto streaming = (*client)->SetMediaStreaming(true);
  // Both settings are tried, and one success is enough. When both fail, the client is released on
  // return.
  if (!scan && !streaming)
    return Fail(Error(scan.error().Code(),
                      Cat("background scan: ", scan.error().Text(), "; streaming mode: ", streaming.error().Text())));
  // Every copy of the undo closes the same client.
  auto held = std::make_shared<std::unique_ptr<WLANClient>>(std::move(*client));
  // std::function needs a copyable callable and a unique_ptr is not one, hence the shared holder.
  // A second call finds it empty and does nothing.
  return std::function<void()>([held] { held->reset(); });
}

}  // namespace velmo::desktop
