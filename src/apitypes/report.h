// Match reports, ping statistics and problem reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace velmo::apitypes {

// The spike margin of a ping series with this median, ms: the larger of 10
// and a fifth of the median.
double SpikeMs(double median_ms);

struct PingStats {
  std::int64_t Samples = 0;
  double MedianMs = 0;
  double P95Ms = 0;
  double JitterMs = 0;
  std::int64_t Spikes = 0;
  double LossPct = 0;

  // A positive median whose 95th percentile stays within the spike margin.
  // Loss and spikes are not considered.
  bool Steady() const;

  friend bool operator==(const PingStats&, const PingStats&) = default;
};

struct WiFiReport {
  std::string Band;
  std::int64_t Signal = 0;
  std::int64_t RSSI = 0;
  double RxMbps = 0;
  std::string Phy;
  bool Alt5 = false;  // the router also offers 5 GHz
  std::int64_t SameChannel = 0;
  bool GameMode = false;
  bool Priority = false;
  friend bool operator==(const WiFiReport&, const WiFiReport&) = default;
};

struct HomeReport {
  std::string Link;
  bool Router = false;  // the gateway has a private address
  PingStats Ping;       // the gateway's ping
  bool Spiky = false;
  std::optional<WiFiReport> WiFi;
  friend bool operator==(const HomeReport&, const HomeReport&) = default;
};

struct BackgroundReport {
  double DownMbps = 0;
  double UpMbps = 0;
  std::int64_t Seconds = 0;
  std::vector<std::string> Apps;
  bool Throttled = false;
  friend bool operator==(const BackgroundReport&, const BackgroundReport&) = default;
};

struct RelayReport {
  std::string Node;
  std::uint64_t Copies = 0;
  std::uint64_t First = 0;
  std::uint64_t Only = 0;
  std::uint64_t Packets = 0;
  friend bool operator==(const RelayReport&, const RelayReport&) = default;
};

struct MatchReport {
  std::string AppVersion;
  std::string Game;
  std::string Region;
  std::string Edge;
  std::string Exit;
  bool Direct = false;  // played on the direct path
  std::int64_t DurationS = 0;
  PingStats Via;
  PingStats ISP;
  std::optional<HomeReport> Home;
  std::uint64_t Copies = 0;
  std::uint64_t Saved = 0;
  std::int64_t Failovers = 0;
  std::optional<BackgroundReport> Background;
  std::optional<RelayReport> Relay;

  // The statistics that count for the match: ISP when Direct, else Via.
  const PingStats& Played() const { return Direct ? ISP : Via; }

  friend bool operator==(const MatchReport&, const MatchReport&) = default;
};

// A problem report.
struct ReportRequest {
  std::string AppVersion;
  std::string OS;
  std::string Note;
  std::string Log;
  RawJSON Data;
  friend bool operator==(const ReportRequest&, const ReportRequest&) = default;
};

struct ReportResponse {
  std::string ID;
  friend bool operator==(const ReportResponse&, const ReportResponse&) = default;
};

}  // namespace velmo::apitypes
