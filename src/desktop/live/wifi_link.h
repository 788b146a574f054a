// One reading of the session's Wi-Fi link and the advice built on it, as the
// Wi-Fi watch makes them and the home and line watches take them.
#pragma once

#include <string>

namespace velmo::desktop {

// One reading of the Wi-Fi link.
struct WiFiLink {
  std::string SSID;      // raw bytes, at most 32
  int Signal = 0;        // quality 0..100 as the system reports it
  int RSSI = 0;          // dBm; 0 when unknown
  int FreqMHz = 0;       // centre frequency of the access point; 0 when unknown
  double RxMbps = 0;     // whole Mbit/s
  double TxMbps = 0;
  std::string Phy;       // generation name; empty when unknown
  bool Alt5 = false;     // the same router's 5 GHz (or higher) network is heard well
  int SameChannel = 0;   // other access points on exactly this frequency

  // The band's Russian name ("2,4 ГГц", "5 ГГц", "6 ГГц") or empty.
  std::string band() const;
  bool weak() const;
  bool slow() const;
  // A short Russian description, e.g. "5 ГГц · сигнал 80% · 433 Мбит/с".
  std::string summary() const;
  friend bool operator==(const WiFiLink&, const WiFiLink&) = default;
};

// Russian advice on the link; always ends with the advice of a cable.
std::string wifiAdvice(const WiFiLink& l);

}  // namespace velmo::desktop
