// The Wi-Fi link of a session: one reading (network, signal, band, rates,
// generation, a 5 GHz network of the same router, crowding of the channel),
// the advice built on it, the worst values for the match report, and the
// game mode (no background scans, no power saving between packets).
//
// The system's WLAN service sits behind WLAN; the byte layouts of the
// Windows WLAN API are read here, portably, so that they are tested on
// buffers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apitypes/report.h"
#include "base/error.h"
#include "desktop/live/wifi_link.h"

namespace velmo::desktop {

using MAC = std::array<std::uint8_t, 6>;

// One access point heard.
struct BSS {
  std::string ssid;
  MAC bssid{};
  int rssi = 0;  // dBm
  int freqMHz = 0;
  friend bool operator==(const BSS&, const BSS&) = default;
};

// The connected network as the WLAN service reports it.
struct Connection {
  std::string ssid;
  MAC bssid{};
  std::uint32_t phyType = 0;  // DOT11_PHY_TYPE
  int signal = 0;
  std::uint32_t rxKbps = 0;
  std::uint32_t txKbps = 0;
  friend bool operator==(const Connection&, const Connection&) = default;
};

// The generation name of a DOT11_PHY_TYPE value; empty when unknown.
std::string phyName(std::uint32_t phyType);

// WLAN_CONNECTION_ATTRIBUTES: none when short or not connected.
std::optional<Connection> parseConnection(std::span<const std::uint8_t> b);
// WLAN_BSS_LIST: the entries that lie wholly inside the buffer.
std::vector<BSS> parseBSSList(std::span<const std::uint8_t> b);

// The SSID element (id 0) of a beacon's information elements; empty when
// there is none or the elements are cut short. At most 32 bytes.
std::string ssidFromIEs(std::span<const std::uint8_t> ies);
// A signal quality 0..100 from dBm as the Windows WLAN service reports it:
// -100 dBm and below 0, -50 dBm and above 100, linear between.
int signalQuality(int dBm);

// The reading from the connection, its RSSI query (0: unknown) and the
// access points heard.
WiFiLink link(int rssi, const std::vector<BSS>& aps, const Connection& c);

// candidate is the 5 GHz name of the network current ("Home" and "home-5G").
bool sameNetwork(std::string_view candidate, std::string_view current);


// The session event of the game mode: text and note, both empty when there
// is nothing to tell.
std::pair<std::string, std::string> wifiModeEvent(bool scansOff, bool priority, const WiFiLink* l);

// Folds a new reading into the worst values seen (worst starts as the first
// reading).
void foldWorst(WiFiLink& worst, const WiFiLink& now);

// The match report's Wi-Fi part from the worst values.
apitypes::WiFiReport wifiReport(const WiFiLink& worst, bool gameMode, bool priority);

// ---- the system's WLAN service ----

// A client of the WLAN service whose settings hold until it is destroyed.
class WLANClient {
 public:
  virtual ~WLANClient() = default;
  virtual Result<void> SetBackgroundScan(bool on) = 0;
  virtual Result<void> SetMediaStreaming(bool on) = 0;
};

// adapter: the system's id of the network adapter (its LUID on Windows, its
// interface index on Linux).
class WLAN {
 public:
  virtual ~WLAN() = default;
  // The connected network; an error when the adapter is unknown or not
  // connected.
  virtual Result<Connection> Current(std::uint64_t adapter) = 0;
  // The received signal strength in dBm; 0 when unknown.
  virtual int RSSI(std::uint64_t adapter) = 0;
  // The access points heard; empty on any failure.
  virtual std::vector<BSS> Networks(std::uint64_t adapter) = 0;
  virtual Result<std::unique_ptr<WLANClient>> Open(std::uint64_t adapter) = 0;
};

// This system's WLAN service (nl80211 on Linux: the connected access point,
// its station's signal and rates, the cached scan results; the game-mode
// settings are not supported there).
std::unique_ptr<WLAN> NewWLAN();

// One reading of the adapter's link; none when it cannot be read.
std::optional<WiFiLink> wifiInfo(WLAN& w, std::uint64_t adapter);

// Switches the game mode on; the undo gives both settings back. Fails only
// when both settings were refused.
Result<std::function<void()>> wifiGameMode(WLAN& w, std::uint64_t adapter);

}  // namespace velmo::desktop
