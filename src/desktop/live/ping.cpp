/*
 * Picks the address to ping for a region, measures echoes and stores the samples. Pinger notes
 * when each echo was sent, so a reply that arrives during a later wait can still be timed and kept
 * as late. LiveHistory then uses the distance between echo numbers to put such a reply into the
 * sample it belongs to.
 */
#include "desktop/live/ping.h"

#include <chrono>

#include "probe/errors.h"

namespace velmo::desktop {

std::optional<IPAddr> mainTarget(const rules::Game& g, std::string_view region) {
  const rules::Region* r = g.Region(region);
  if (!r) return std::nullopt;
  for (const auto& t : r->Probes) {
    if (t.Method != "icmp") continue;
    // An address that doesn't parse is passed over and the next target is tried.
    if (auto a = IPAddr::Parse(t.Address)) return *a;
  }
  return std::nullopt;
}

std::optional<AddrPort> beaconOf(const rules::Game& g, std::string_view region) {
  const rules::Region* r = g.Region(region);
  if (!r) return std::nullopt;
  for (const auto& t : r->Probes) {
    if (t.Method != "udp-echo") continue;
    auto ap = AddrPort::Parse(t.Address);
    if (ap && ap->Port() != 0 && ap->Addr().Is4()) return *ap;
  }
  return std::nullopt;
}

std::optional<AddrPort> liveTarget(const rules::Game& g, std::string_view region) {
  // Port 0 tells this apart from a beacon, whose port is never 0.
  if (auto a = mainTarget(g, region)) return AddrPort(*a, 0);
  return beaconOf(g, region);
}

std::optional<std::string> regionOf(const rules::Game& g, const IPAddr& addr) {
  for (const auto& r : g.Regions)
    for (const auto& p : r.CIDRs)
      if (p.Contains(addr)) return r.ID;
  return std::nullopt;
}

std::optional<AddrPort> standIn(const rules::Game& g, const IPAddr& target) {
  auto region = regionOf(g, target);
  if (!region) return std::nullopt;
  auto t = liveTarget(g, *region);
  if (!t || t->Addr() == target) return std::nullopt;
  return t;
}

namespace {

double roundTripMs(MonoTime sent, MonoTime got) {
  // The cast cuts off the rest: 12,345.678 µs becomes 12,345, giving 12.345 ms.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(got - sent).count();
  return static_cast<double>(us) / 1000;
}

}  // namespace

std::optional<double> Pinger::ping(std::uint64_t seq) {
  if (!p_) return std::nullopt;
  const MonoTime start = clock_->Now();
  // Keeps unanswered echoes from piling up. One sent exactly 3 s ago still stays.
  std::erase_if(sent_, [&](const auto& e) { return start - e.second > kKeep; });
  if (!p_->Send(seq, clock_->Wall())) return std::nullopt;
  // Noted only after a successful send, so a failed echo can have no late reply.
  sent_[seq] = start;
  const MonoTime deadline = start + kWait;
  while (clock_->Now() < deadline) {
    auto r = p_->Recv(deadline);
    if (!r) {
      // A datagram that is no reply of ours is skipped; a time-out or a
      // failing socket ends the wait.
      if (probe::RefusalOf(r.error())) continue;
      return std::nullopt;
    }
    auto it = sent_.find(r->Seq);
    // Not in the map: never sent, already answered or too old.
    if (it == sent_.end()) continue;
    const MonoTime got = r->ReceivedAt != MonoTime{} ? r->ReceivedAt : clock_->Now();
    const double ms = roundTripMs(it->second, got);
    // Erased at once, so a second copy of the same reply is ignored.
    sent_.erase(it);
    if (r->Seq == seq) return ms;
    // An earlier echo's reply doesn't end the wait for this one.
    late_.push_back({r->Seq, ms});
  }
  return std::nullopt;
}

std::vector<LateReply> Pinger::takeLate() { return std::exchange(late_, {}); }

void Pinger::close() {
  if (p_) p_->Close();
}

std::vector<LateReply> lateAfter(std::vector<LateReply> late, std::uint64_t lastUnrecorded) {
  std::erase_if(late, [&](const LateReply& l) { return l.seq <= lastUnrecorded; });
  return late;
}

void LiveHistory::record(const LiveSample& s, std::uint64_t seq, const Late& late) {
  pending_.push_back(s);
  while (pending_.size() > kPendingMax) pending_.pop_front();
  all_.push_back(s);
  const std::size_t last = all_.size() - 1;
  auto fill = [&](const std::vector<LateReply>& list, std::optional<double> LiveSample::*col) {
    for (const auto& l : list) {
      if (l.seq >= seq) continue;
      // The newest sample belongs to echo seq, so an echo `back` numbers earlier sits `back`
      // places before it. With seq 8 and two samples, echo 7 lands at index 0, while echo 3 is 5
      // back and is dropped.
      const std::uint64_t back = seq - l.seq;
      if (back > last) continue;
      all_[last - back].*col = l.ms;
    }
  };
  fill(late.o, &LiveSample::o);
  fill(late.d, &LiveSample::d);
  fill(late.h, &LiveSample::h);
}

std::vector<LiveSample> LiveHistory::takePending() {
  std::vector<LiveSample> out(pending_.begin(), pending_.end());
  pending_.clear();
  return out;
}

}  // namespace velmo::desktop
