/*
 * Gives each flow a pool pair of its own and rewrites TCP packets between the program's addresses
 * and the listener's; it also builds UDP datagrams and resets from scratch. by_orig_ owns the
 * entries, by_pool_ leads from a pair back to the flow's key, and the two lists point at the
 * entries, so adding and removing must keep all four in step. Translate finds or makes an entry,
 * but rewrites a program's packet only once the caller has set ready. Even a lookup changes the
 * table and nothing here locks, so calls on one table must not overlap. An entry pointer dies with
 * Remove, Prune or an Add that makes room.
 */
#include "split/nat.h"

#include <algorithm>

namespace velmo::split {

NatTable::NatTable(const NatConfig& cfg, const Clock& clock) : cfg_(cfg), clock_(clock) {
  // Each address gives 65536 - 1024 = 64512 ports, so a pool of 4 addresses has 258048 pairs. The
  // 64-bit product keeps a large pool from overflowing.
  pairs_ = std::uint64_t{cfg.pool_size} * (65536u - kPortLo);
  // The cap never exceeds pairs_; the search in Add relies on that to end.
  cap_ = static_cast<std::size_t>(cfg.max_entries == 0 ? pairs_ : std::min<std::uint64_t>(pairs_, cfg.max_entries));
}

NatTable::Entry* NatTable::Find(const FlowKey& orig) {
  auto it = by_orig_.find(orig);
  if (it == by_orig_.end()) return nullptr;
  Entry& e = it->second;
  e.last = clock_.Now();
  // splice moves the node without reallocating it, so the iterator kept in e.lru stays valid.
  lru_.splice(lru_.end(), lru_, e.lru);
  return &e;
}

NatTable::Entry* NatTable::Back(std::uint8_t proto, std::uint32_t paddr, std::uint16_t pport) {
  auto it = by_pool_.find(SlotKey(proto, paddr, pport));
  // Going through Find means that the kernel's answers keep a flow from idling out, just as the
  // program's packets do.
  return it == by_pool_.end() ? nullptr : Find(it->second);
}

NatTable::Entry* NatTable::Add(const FlowKey& orig, bool* created) {
  *created = false;
  if (Entry* e = Find(orig)) return e;
  if (by_orig_.size() >= cap_) Prune();
  if (by_orig_.size() >= cap_ && !ended_.empty()) Remove(ended_.front()->orig);
  // An empty pool also has a cap of 0, so the modulo by pairs_ below is never reached with zero.
  if (by_orig_.size() >= cap_ || pairs_ == 0) return nullptr;
  // The table holds fewer entries than there are pairs, so a free one is
  // found; the cursor makes a pair's reuse as late as it can be.
  for (;;) {
    std::uint64_t i = cursor_;
    cursor_ = (cursor_ + 1) % pairs_;
    // Ports run out before the address moves on: i = 64511 is the first address with port 65535, i
    // = 64512 the second with port 1024.
    auto paddr = static_cast<std::uint32_t>(cfg_.pool + i / (65536u - kPortLo));
    auto pport = static_cast<std::uint16_t>(kPortLo + i % (65536u - kPortLo));
    // Tests and claims the pair in one step; a taken pair keeps its owner and the loop tries the
    // next.
    auto [it, fresh] = by_pool_.try_emplace(SlotKey(orig.proto, paddr, pport), orig);
    if (!fresh) continue;
    // An unordered_map keeps its elements in place when it rehashes, so the lists may hold plain
    // pointers to them.
    Entry& e = by_orig_[orig];
    e.orig = orig;
    e.paddr = paddr;
    e.pport = pport;
    e.last = clock_.Now();
    e.lru = lru_.insert(lru_.end(), &e);
    *created = true;
    return &e;
  }
}

void NatTable::End(Entry& e) {
  e.pinned = false;
  // A second End still unpins, but must not insert again: the entry would lose its place and leave
  // a stale node in ended_.
  if (e.closed) return;
  e.closed = true;
  e.ended = ended_.insert(ended_.end(), &e);
}

void NatTable::Remove(const FlowKey& orig) {
  auto it = by_orig_.find(orig);
  if (it == by_orig_.end()) return;
  by_pool_.erase(SlotKey(orig.proto, it->second.paddr, it->second.pport));
  lru_.erase(it->second.lru);
  if (it->second.closed) ended_.erase(it->second.ended);
  // This must come last: orig may be a reference into the entry itself, as it is when Add evicts
  // the front of ended_.
  by_orig_.erase(it);
}

const NatTable::Entry* NatTable::Oldest() const {
  for (const Entry* e : lru_)
    if (!e->pinned) return e;
  return nullptr;
}

std::vector<FlowKey> NatTable::Prune() {
  std::vector<FlowKey> gone;
  MonoTime now = clock_.Now();
  for (auto it = by_orig_.begin(); it != by_orig_.end();) {
    const Entry& e = it->second;
    // The limit is inclusive: a port 53 entry last touched 15 seconds ago goes now.
    if (!e.pinned && now - e.last >= IdleFor(e.orig.dport)) {
      gone.push_back(e.orig);
      by_pool_.erase(SlotKey(e.orig.proto, e.paddr, e.pport));
      lru_.erase(e.lru);
      if (e.closed) ended_.erase(e.ended);
      it = by_orig_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

NatVerdict Translate(NatTable& t, std::span<std::uint8_t> p, bool partial, std::optional<PoolPair>* replaced) {
  IPHdr h;
  if (!ParseIPv4(p, h) || h.proto != kTCP || !h.first) return NatVerdict::Drop;
  const NatConfig& c = t.Config();
  // The program may share the adapter's address, so the source port and a pool destination are
  // needed to tell the directions apart.
  if (h.src == c.self && h.sport == c.port && t.InPool(h.dst)) {
    NatTable::Entry* e = t.Back(kTCP, h.dst, h.dport);
    if (!e) return NatVerdict::Drop;
    const FlowKey k = e->orig;
    Rewrite(p, k.dst, k.dport, k.src, k.sport, partial);
    return NatVerdict::Back;
  }
  if (c.port == 0) return h.rst ? NatVerdict::Drop : NatVerdict::Reset;  // no listener to carry it yet
  FlowKey k{kTCP, h.src, h.dst, h.sport, h.dport};
  NatTable::Entry* e = t.Find(k);
  const bool opens = h.syn && !h.ack && !h.rst;
  const std::uint32_t seq = Get32(p.data() + h.hlen + 4);
  // A SYN repeating the stored number on an open entry is a retransmission and is passed on; with
  // isn 1000, a SYN numbered 9000 starts a new connection.
  if (e && opens && e->ready && (e->closed || seq != e->isn)) {
    // The old connection is over for the program; this is a new one.
    if (replaced) *replaced = PoolPair{e->paddr, e->pport};
    // The pair is saved first because Remove destroys the entry; clearing e then leads into the
    // creation path below.
    t.Remove(k);
    e = nullptr;
  }
  if (!e) {
    // A reset is never answered with a reset.
    if (h.rst) return NatVerdict::Drop;
    if (!opens) return NatVerdict::Reset;
    bool created = false;
    e = t.Add(k, &created);
    if (!e) return NatVerdict::Reset;
    e->isn = seq;
  }
  if (!e->ready) {
    if (opens) e->isn = seq;  // the SYN held for the dial is the latest one
    return NatVerdict::Opening;
  }
  Rewrite(p, e->paddr, e->pport, c.self, c.port, partial);
  // The result is ignored because a SYN without a usable MSS option is still valid to forward.
  if (h.syn && c.mss != 0) RaiseMSS(p, c.mss, partial);
  return NatVerdict::Toward;
}

bool RaiseMSS(std::span<std::uint8_t> p, std::uint16_t mss, bool partial) {
  IPHdr h;
  if (!ParseIPv4(p, h) || h.proto != kTCP || !h.first || !h.syn) return false;
  std::uint8_t* t = p.data() + h.hlen;
  // The upper four bits count 32-bit words: 0x60 gives 6 * 4 = 24 bytes, of which 4 are options.
  std::size_t doff = static_cast<std::size_t>(t[12] >> 4) * 4;
  if (doff < 20 || h.hlen + doff > h.total) return false;
  for (std::size_t i = 20; i < doff;) {
    std::uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // The length covers the kind and length bytes, so less than 2 is malformed, and 0 would keep
    // the loop in place for ever.
    if (i + 1 >= doff || t[i + 1] < 2 || i + t[i + 1] > doff) break;
    if (kind == 2 && t[i + 1] == 4) {
      // An option at 20 has its value at 22, which is fine; one NOP before it moves the value to
      // 23, across two checksum words.
      if ((i + 2) % 2 != 0) return false;  // the value must be a whole checksum word
      std::uint16_t old = Get16(t + i + 2);
      if (old >= mss) return true;
      if (!partial) Put16(t + 16, ChecksumUpdate16(Get16(t + 16), old, mss));
      Put16(t + i + 2, mss);
      return true;
    }
    i += t[i + 1];
  }
  return false;
}

namespace {

void IPHeader(std::uint8_t* p, std::size_t total, std::uint16_t id, std::uint8_t proto, std::uint32_t src,
              std::uint32_t dst) {
  std::fill(p, p + 20, 0);
  p[0] = 0x45;
  Put16(p + 2, static_cast<std::uint16_t>(total));
  Put16(p + 4, id);
  p[8] = 64;
  p[9] = proto;
  Put32(p + 12, src);
  Put32(p + 16, dst);
  // Summed last, over the finished header, while its own field is still zero from the fill.
  Put16(p + 10, Checksum(std::span<const std::uint8_t>(p, 20)));
}

// The sum of the TCP/UDP pseudo-header.
std::uint32_t Pseudo(std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::size_t len) {
  std::uint8_t ph[12];
  Put32(ph, src);
  Put32(ph + 4, dst);
  ph[8] = 0;
  ph[9] = proto;
  Put16(ph + 10, static_cast<std::uint16_t>(len));
  // Left unfolded, to seed the sum over the segment that follows.
  return SumWords(ph);
}

}  // namespace

bool UDPPacket(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport, std::uint16_t id,
               std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  if (payload.size() > 65535 - 28) return false;
  std::size_t total = 28 + payload.size();
  out.resize(total);
  std::uint8_t* p = out.data();
  IPHeader(p, total, id, kUDP, src, dst);
  std::uint8_t* u = p + 20;
  Put16(u, sport);
  Put16(u + 2, dport);
  Put16(u + 4, static_cast<std::uint16_t>(total - 20));
  // A reused buffer may hold old bytes here, and the sum below covers this field.
  Put16(u + 6, 0);
  std::copy(payload.begin(), payload.end(), u + 8);
  std::uint16_t c = FoldSum(SumWords(std::span<const std::uint8_t>(u, total - 20), Pseudo(src, dst, kUDP, total - 20)));
  // In UDP over IPv4 a zero field means no checksum; 0xffff is the same value in ones' complement.
  Put16(u + 6, c == 0 ? 0xffff : c);
  return true;
}

bool TCPResetFor(std::span<const std::uint8_t> p, std::vector<std::uint8_t>& out) {
  IPHdr h;
  if (!ParseIPv4(p, h) || h.proto != kTCP || !h.first || h.rst) return false;
  const std::uint8_t* t = p.data() + h.hlen;
  std::size_t doff = static_cast<std::size_t>(t[12] >> 4) * 4;
  std::size_t l4len = std::size_t{h.total} - h.hlen;
  // A header length larger than the segment counts as no payload instead of wrapping below zero.
  std::size_t seglen = l4len >= doff ? l4len - doff : 0;
  std::uint32_t seq = Get32(t + 4);
  std::uint32_t ackno = Get32(t + 8);
  out.assign(40, 0);
  std::uint8_t* r = out.data() + 20;
  Put16(r, h.dport);
  Put16(r + 2, h.sport);
  r[12] = 5 << 4;
  if (h.ack) {
    // RFC 793: a reset answering an acknowledgement takes its number as seq.
    Put32(r + 4, ackno);
    r[13] = 0x04;
  } else {
    // SYN and FIN each take one sequence number: a FIN with 10 bytes at 1000 is acknowledged with
    // 1011. The cast wraps the sum as sequence numbers do.
    Put32(r + 8, static_cast<std::uint32_t>(seq + seglen + (h.syn ? 1 : 0) + (h.fin ? 1 : 0)));
    r[13] = 0x14;  // RST+ACK
  }
  IPHeader(out.data(), 40, 0, kTCP, h.dst, h.src);
  Put16(r + 16, FoldSum(SumWords(std::span<const std::uint8_t>(r, 20), Pseudo(h.dst, h.src, kTCP, 20))));
  return true;
}

}  // namespace velmo::split
