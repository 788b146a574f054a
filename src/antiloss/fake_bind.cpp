/*
 * One mutex guards the shared state, and one condition variable serves two kinds of waiter. The
 * receive function that Open hands out sleeps until Push queues a batch or Close is called;
 * WaitSent sleeps until Send has recorded enough datagrams. Sent records and queued batches
 * outlast Close and a later Open.
 */
#include "antiloss/fake_bind.h"

#include <algorithm>
#include <cstring>

namespace velmo::antiloss {

Result<wg::Opened> FakeBind::Open(std::uint16_t port) {
  {
    std::lock_guard lk(mu_);
    closed_ = false;
  }
  wg::Opened o;
  o.port = port ? port : 40000;
  // The receive function captures this, so the bind must outlive it.
  o.receivers.push_back([this](wg::Buffers bufs, std::span<std::size_t> sizes,
                               std::span<wg::Endpoint> eps) -> Result<std::size_t> {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return closed_ || !inbox_.empty(); });
    // Closing wins over queued batches, which stay in the inbox.
    if (closed_) return Fail(Errc::Closed, "fake bind: closed");
    auto batch = std::move(inbox_.front());
    inbox_.pop_front();
    // The whole batch has already left the inbox, so datagrams beyond the smallest count are
    // dropped. With 5 queued and room for 3, two are lost.
    std::size_t n = std::min({batch.size(), bufs.size(), sizes.size(), eps.size()});
    for (std::size_t i = 0; i < n; ++i) {
      auto& [from, bytes] = batch[i];
      // A datagram longer than its buffer is cut to fit.
      std::size_t len = std::min(bytes.size(), bufs[i].size());
      std::memcpy(bufs[i].data(), bytes.data(), len);
      sizes[i] = len;
      eps[i] = wg::Endpoint(from);
    }
    return n;
  });
  return o;
}

Result<void> FakeBind::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
  return Ok();
}

Result<void> FakeBind::SetAhead(wg::Ahead ahead) {
  std::lock_guard lk(mu_);
  ahead_ = std::move(ahead);
  return Ok();
}

wg::Ahead FakeBind::Ahead() const {
  std::lock_guard lk(mu_);
  return ahead_;
}

Result<void> FakeBind::SetMark(std::uint32_t mark) {
  std::lock_guard lk(mu_);
  mark_ = mark;
  return Ok();
}

Result<void> FakeBind::Send(wg::Buffers bufs, const wg::Endpoint& ep) {
  std::lock_guard lk(mu_);
  if (fail_) return Fail(Errc::IO, "fake bind: send failed");
  // Datagrams of one call share a batch number; a failed call records nothing and uses up no
  // number.
  for (const auto& b : bufs) sent_.push_back({ep, std::vector<std::uint8_t>(b.begin(), b.end()), batches_});
  ++batches_;
  cv_.notify_all();
  return Ok();
}

Result<wg::Endpoint> FakeBind::ParseEndpoint(std::string_view text) {
  auto ap = AddrPort::Parse(text);
  if (!ap) return Fail(ap.error());
  return wg::Endpoint(*ap);
}

void FakeBind::Push(std::vector<std::pair<AddrPort, std::vector<std::uint8_t>>> batch) {
  std::lock_guard lk(mu_);
  inbox_.push_back(std::move(batch));
  cv_.notify_all();
}

std::vector<FakeBind::Sent> FakeBind::SentSoFar() const {
  std::lock_guard lk(mu_);
  return sent_;
}

bool FakeBind::WaitSent(std::size_t n, Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sent_.size() >= n; });
}

void FakeBind::FailSends(bool fail) {
  std::lock_guard lk(mu_);
  fail_ = fail;
}

std::uint32_t FakeBind::Mark() const {
  std::lock_guard lk(mu_);
  return mark_;
}

}  // namespace velmo::antiloss
