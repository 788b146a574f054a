/*
 * Keeps flows by 5-tuple, each in its own allocation, so a Flow pointer survives rehashing until
 * Prune erases the flow. FindOrCreate may itself prune, so a pointer to a settled flow must not be
 * kept across it. Fragment entries hold a key rather than a pointer, so one whose flow is gone
 * finds nothing. Queue buffers given to Recycle are filled again by Enqueue.
 */
#include "split/flows.h"

#include <algorithm>

namespace velmo::split {

FlowTable::FlowTable() { flows_.reserve(1024); }

Flow* FlowTable::Find(const FlowKey& k) const {
  auto it = flows_.find(k);
  return it == flows_.end() ? nullptr : it->second.get();
}

Flow* FlowTable::FindOrCreate(const FlowKey& k, MonoTime now, bool* created) {
  *created = false;
  if (Flow* f = Find(k)) return f;
  // At most one urgent prune a second: each one walks the whole table.
  if (flows_.size() >= kPruneAt && (!urgent_done_ || now - urgent_at_ >= kUrgentEvery)) {
    Prune(now, true);
    // urgent_at_ means nothing before the first urgent prune; at clock time 0.5 s the interval
    // test alone would refuse it.
    urgent_done_ = true;
    urgent_at_ = now;
  }
  if (flows_.size() >= kMaxFlows) return nullptr;
  auto f = std::make_unique<Flow>();
  f->key = k;
  f->born = now;
  Flow* raw = f.get();
  flows_.emplace(k, std::move(f));
  *created = true;
  return raw;
}

void FlowTable::NoteFragment(const IPHdr& h, const FlowKey& k, MonoTime now) {
  frags_[FragKey{h.src, h.dst, h.proto, h.id}] = FragEntry{k, now};
}

Flow* FlowTable::FragmentFlow(const IPHdr& h) const {
  auto it = frags_.find(FragKey{h.src, h.dst, h.proto, h.id});
  return it == frags_.end() ? nullptr : Find(it->second.key);
}

void FlowTable::Touch(Flow& f, const IPHdr& h, MonoTime now) {
  f.last = now;
  ++f.packets;
  // A close only shortens the limit: Prune counts from last, so segments after the FIN still
  // extend the flow's life.
  if (h.proto == kTCP && (h.fin || h.rst) && !f.has_closing) {
    f.closing = now;
    f.has_closing = true;
  }
}

bool FlowTable::Enqueue(Flow& f, std::span<const std::uint8_t> p) {
  if (f.queue.size() >= kQueueMax) return false;
  std::vector<std::uint8_t> b;
  if (!spare_.empty()) {
    b = std::move(spare_.back());
    spare_.pop_back();
  }
  b.assign(p.begin(), p.end());
  f.queue.push_back(std::move(b));
  return true;
}

void FlowTable::Recycle(std::vector<std::vector<std::uint8_t>>& bufs) {
  for (auto& b : bufs)
    if (spare_.size() < kSpareMax) spare_.push_back(std::move(b));
  bufs.clear();
}

void FlowTable::Prune(MonoTime now, bool urgent) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    const Flow& f = *it->second;
    Duration limit = f.key.proto == kUDP ? kUDPIdle : f.has_closing ? kTCPClosingIdle : kTCPIdle;
    if (urgent) limit = std::min(limit, kUrgentIdle);
    // A flow not yet settled stays however old, as its queue may hold packets. A settled UDP flow
    // quiet for exactly 180 s stays too, unless urgent cuts the limit to 5 s.
    if (f.state == FlowState::Settled && now - f.last > limit)
      it = flows_.erase(it);
    else
      ++it;
  }
  std::erase_if(frags_, [&](const auto& e) { return now - e.second.at > kFragIdle; });
}

}  // namespace velmo::split
