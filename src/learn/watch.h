// The servers that the processes of given names (and their descendants)
// reach: a trace of the learn slot counts their packets per public remote
// endpoint and protocol, and their established TCP connections are added
// from the table once a second. One such trace runs at a time per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "apitypes/learn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::learn {

// One server seen during a trace. JSON: "addr", "proto", "packets".
struct Found : apitypes::LearnedTarget {
  std::int64_t Packets = 0;
  friend bool operator==(const Found&, const Found&) = default;
};

using PIDSet = std::unordered_set<std::uint32_t>;
using FoundFunc = std::function<void(const std::vector<Found>&)>;

// "no running process with this name"
Error errNoRunningProcess();
bool IsNoRunningProcess(const Error& e);

// Traces the processes of the names for duration (the deadline is fixed when
// the call begins, before waiting for another trace to finish, and moved on
// by the time the trace took to start, so the window is the trace's own). At most 256
// rows, busiest first. onUpdate, when given, gets the whole sorted list every
// 500 ms on a thread of its own, never after WatchAny returned.
Result<std::vector<Found>> WatchAny(const ContextPtr& ctx, const std::vector<std::string>& names, Duration duration,
                                    const FoundFunc& onUpdate = nullptr, std::int64_t packets = 0);
// With packets above 0, a caller that needs that many packets of one flow
// within the window: where the trace in use cannot see them (the table
// poll sees a connected socket once a poll and no unconnected datagrams),
// it is stopped at once and the call fails with errCannotCount.
Result<std::vector<Found>> Watch(const ContextPtr& ctx, const std::string& name, Duration duration,
                                 std::int64_t packets = 0);

// Errc::Unsupported, saying what the trace in use sees and what was asked.
Error errCannotCount(Duration every, std::int64_t packets, Duration window);

using RecordFunc = std::function<void(const AddrPort&, std::string_view proto, std::int64_t n)>;
// The trace loop behind WatchAny: whether a process of the names was found.
// On an error found is false. packets: as for Watch.
Result<bool> watch(const ContextPtr& ctx, const std::vector<std::string>& names, MonoTime deadline,
                   const RecordFunc& record, std::int64_t packets = 0);

// Counts keyed by endpoint and protocol.
using Counts = std::map<std::pair<AddrPort, std::string>, std::int64_t>;
// By packets descending, then address (IPv4 first) and port, then protocol.
std::vector<Found> sorted(const Counts& counts);

// Valid and not loopback, private, link-local, multicast or unspecified.
bool isPublic(const IPAddr& a);
// Image and wanted names compared case-free without ".exe"; an image name or
// stem of 15 bytes (the kernel's cut) also matches a longer wanted name or
// stem that begins with it.
bool sameName(std::string_view image, std::string_view wanted);
// Processes named so, with their descendants up to 8 generations down.
PIDSet pidsNamed(std::string_view name);
PIDSet PIDs(const std::vector<std::string>& names);
bool Running(std::string_view name);
std::unordered_set<IPAddr> localAddrs();
// The established IPv4 TCP peers of the processes, in the table's order.
std::vector<apitypes::LearnedTarget> tcpPeers(const PIDSet& pids);

// Folds the case of UTF-8 text by Unicode's simple case folding (one code
// point for one, from the table scripts/casefold.py generates out of the
// Unicode data); bytes that are not UTF-8 are kept.
std::string foldCase(std::string_view s);

}  // namespace velmo::learn
