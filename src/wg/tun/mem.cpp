/*
 * Passes packets through memory in place of a device: injected ones wait in a queue of in_ until
 * ReadQueue copies them out, and written ones pile up in out_. The mutex mu_ guards the queues,
 * the written packets and the closed state, and one condition variable serves both blocked readers
 * and WaitWritten. The event receiver has its own lock, ev_mu_, so a running receiver does not
 * hold up packets.
 */
#include "wg/tun/mem.h"

#include <cstring>

namespace velmo::wg {

void MemTun::Inject(std::vector<std::uint8_t> packet) { InjectQueue(0, std::move(packet)); }

// A queue not yet attached is accepted and its packets wait for AttachQueues; at() throws for a
// number beyond the queues made. All waiters are woken because they wait for different things, and
// a single wake-up could reach the wrong one.
void MemTun::InjectQueue(std::size_t q, std::vector<std::uint8_t> packet) {
  std::lock_guard lk(mu_);
  in_.at(q).push_back(std::move(packet));
  cv_.notify_all();
}

// The lock is held for the whole batch, so a woken reader cannot find only part of it.
void MemTun::InjectBatch(std::vector<std::vector<std::uint8_t>> packets) {
  std::lock_guard lk(mu_);
  for (auto& p : packets) in_[0].push_back(std::move(p));
  cv_.notify_all();
}

bool MemTun::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::vector<std::vector<std::uint8_t>> MemTun::Written() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::vector<std::size_t> MemTun::WrittenQueues() const {
  std::lock_guard lk(mu_);
  return out_queue_;
}

bool MemTun::WaitWritten(std::size_t n, Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return out_.size() >= n; });
}

// The receiver runs with ev_mu_ held, so it must not call Report, Events or Close on this device.
void MemTun::Report(const TunEvent& e) {
  std::lock_guard lk(ev_mu_);
  if (events_) events_(e);
}

Result<std::size_t> MemTun::Read(Buffers bufs, std::span<std::size_t> sizes, std::size_t offset) {
  return ReadQueue(0, bufs, sizes, {}, offset);
}

Result<std::size_t> MemTun::ReadQueue(std::size_t q, Buffers bufs, std::span<std::size_t> sizes, std::span<bool>,
                                      std::size_t offset) {
  std::unique_lock lk(mu_);
  if (q >= attached_) return Fail(Errc::Invalid, "tun: no such queue");
  auto& in = in_[q];
  cv_.wait(lk, [&] { return closed_ || !in.empty(); });
  // Closing wins over waiting packets: those still queued are not handed out.
  if (closed_) return Fail(Errc::Closed, "tun: closed");
  std::size_t n = 0;
  while (n < bufs.size() && n < sizes.size() && n < BatchSize() && !in.empty()) {
    auto& p = in.front();
    if (bufs[n].size() < offset + p.size()) return Fail(Errc::Invalid, "tun: buffer too small");
    // An empty packet's data() may be null, which memcpy must not be given.
    if (!p.empty()) std::memcpy(bufs[n].data() + offset, p.data(), p.size());
    sizes[n++] = p.size();
    in.pop_front();
  }
  return n;
}

Result<std::size_t> MemTun::Write(Buffers bufs, std::size_t offset) { return WriteQueue(0, bufs, offset); }

Result<std::size_t> MemTun::WriteQueue(std::size_t q, Buffers bufs, std::size_t offset) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(Errc::Closed, "tun: closed");
  if (q >= attached_) return Fail(Errc::Invalid, "tun: no such queue");
  for (auto& b : bufs) {
    // A buffer shorter than offset is recorded as an empty packet; the min keeps the start from
    // passing the end.
    out_.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(std::min(offset, b.size())), b.end());
    out_queue_.push_back(q);
  }
  cv_.notify_all();
  return bufs.size();
}

Result<void> MemTun::WritePartialQueue(std::size_t, std::span<const std::uint8_t>) {
  return Fail(Errc::Unsupported, "tun: no partial checksums");
}

Result<std::size_t> MemTun::AttachQueues(std::size_t want) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(Errc::Closed, "tun: closed");
  // Never detaches: with 4 queues and 2 attached, asking for 1 leaves 2 and asking for 9 gives 4.
  attached_ = std::clamp<std::size_t>(want, attached_, in_.size());
  return attached_;
}

void MemTun::Events(TunEventFunc fn) {
  std::lock_guard lk(ev_mu_);
  events_ = std::move(fn);
  if (events_) events_(TunEvent{o_.link_up ? TunEvent::Up : TunEvent::Down, o_.mtu});
}

// Taking ev_mu_ waits for a running receiver, so none runs after Close returns. The two locks are
// never held together.
Result<void> MemTun::Close() {
  {
    std::lock_guard lk(ev_mu_);
    events_ = nullptr;
  }
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
  return Ok();
}

}  // namespace velmo::wg
