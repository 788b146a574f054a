/*
 * Carries datagrams between binds of one process by copying them into queues. Send passes each
 * buffer to the net's Deliver, which finds the target by address and port, runs the filter, queues
 * the bytes and wakes the receiver waiting there. The net holds only weak pointers to the queues;
 * the bind and its receive functions own them. A bind's lock may be held while the net's is taken,
 * but the net's is released before a queue's is taken.
 */
#include "wg/bind/mem.h"

#include <condition_variable>
#include <cstring>
#include <deque>

#include "base/strings.h"

namespace velmo::wg {

// State of a single Open. closed is never reset: opening again makes a new BindState, so receivers
// of the earlier Open keep failing.
struct MemNet::BindState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<AddrPort, std::vector<std::uint8_t>>> queue;
  bool closed = false;
};

namespace {

constexpr std::size_t kMemBatch = 16;

class MemBind final : public Bind {
 public:
  MemBind(std::shared_ptr<MemNet> net, IPAddr addr) : net_(std::move(net)), addr_(addr) {}
  ~MemBind() override { (void)Close(); }

  Result<Opened> Open(std::uint16_t port) override {
    std::lock_guard lk(mu_);
    if (state_) return Fail(Errc::Exists, "bind: already open");
    auto s = std::make_shared<MemNet::BindState>();
    auto p = net_->Attach(addr_, port, s);
    if (!p) return Fail(p.error());
    state_ = s;
    at_ = AddrPort(addr_, *p);
    Opened o;
    o.port = *p;
    // Captures the state and not the bind, so a receive function stays usable after the bind
    // itself is gone.
    o.receivers.push_back([s](Buffers bufs, std::span<std::size_t> sizes, std::span<Endpoint> eps) -> Result<std::size_t> {
      std::unique_lock lk2(s->mu);
      s->cv.wait(lk2, [&] { return s->closed || !s->queue.empty(); });
      // Checked before the queue, so datagrams still waiting at Close are not handed out.
      if (s->closed) return Fail(Errc::Closed, "bind: closed");
      std::size_t n = 0;
      while (n < bufs.size() && n < sizes.size() && n < eps.size() && n < kMemBatch && !s->queue.empty()) {
        auto& [from, bytes] = s->queue.front();
        // A datagram longer than the buffer is cut to fit: 3000 bytes into 2048 gives size 2048,
        // and the rest is lost.
        std::size_t len = std::min(bytes.size(), bufs[n].size());
        if (len) std::memcpy(bufs[n].data(), bytes.data(), len);
        sizes[n] = len;
        eps[n] = Endpoint(from);
        s->queue.pop_front();
        ++n;
      }
      return n;
    });
    return o;
  }

  Result<void> Close() override {
    std::shared_ptr<MemNet::BindState> s;
    {
      std::lock_guard lk(mu_);
      // Leaves state_ null, which makes a second Close do nothing and lets Open succeed again.
      s = std::move(state_);
    }
    if (!s) return Ok();
    // Detached first, so new deliveries no longer find this state; one that already holds it sees
    // closed under its lock.
    net_->Detach(at_);
    std::lock_guard lk(s->mu);
    s->closed = true;
    s->cv.notify_all();
    return Ok();
  }

  Result<void> SetMark(std::uint32_t) override { return Ok(); }

  Result<void> Send(Buffers bufs, const Endpoint& ep) override {
    AddrPort from;
    {
      std::lock_guard lk(mu_);
      if (!state_) return Fail(Errc::Closed, "bind: closed");
      from = at_;
    }
    // As with UDP, the sender does not learn whether a datagram was dropped or had no receiver.
    for (auto& b : bufs) net_->Deliver(from, ep.Dst(), b);
    return Ok();
  }

  Result<Endpoint> ParseEndpoint(std::string_view text) override {
    auto ap = AddrPort::Parse(text);
    if (!ap) return Fail(Errc::Invalid, Cat("bad endpoint ", Quote(text)));
    return Endpoint(*ap);
  }

  std::size_t BatchSize() const override { return kMemBatch; }

 private:
  std::shared_ptr<MemNet> net_;
  IPAddr addr_;
  std::mutex mu_;
  std::shared_ptr<MemNet::BindState> state_;
  AddrPort at_;
};

}  // namespace

std::shared_ptr<Bind> MemNet::NewBind(IPAddr addr) { return std::make_shared<MemBind>(shared_from_this(), addr); }

void MemNet::SetFilter(Filter f) {
  std::lock_guard lk(mu_);
  filter_ = std::move(f);
}

std::uint64_t MemNet::Delivered() const {
  std::lock_guard lk(mu_);
  return delivered_;
}

Result<std::uint16_t> MemNet::Attach(const IPAddr& addr, std::uint16_t port, const std::shared_ptr<BindState>& s) {
  std::lock_guard lk(mu_);
  if (port == 0) {
    while (open_.count(AddrPort(addr, next_port_)) && !open_[AddrPort(addr, next_port_)].expired()) ++next_port_;
    port = next_port_++;
  }
  auto it = open_.find(AddrPort(addr, port));
  // An expired entry belongs to a state that is gone, so its port counts as free and is
  // overwritten below.
  if (it != open_.end() && !it->second.expired()) return Fail(Errc::Exists, Cat("bind: port ", port, " in use"));
  open_[AddrPort(addr, port)] = s;
  return port;
}

void MemNet::Detach(const AddrPort& at) {
  std::lock_guard lk(mu_);
  open_.erase(at);
}

void MemNet::Deliver(const AddrPort& from, const AddrPort& to, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> d(bytes.begin(), bytes.end());
  std::shared_ptr<BindState> s;
  Filter f;
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(AddrPort(to.Addr().Unmap(), to.Port()));
    if (it == open_.end()) return;
    s = it->second.lock();
    f = filter_;
  }
  if (!s) return;
  // Called on a copy with no lock held, so a filter may itself use the net without deadlock. It
  // changes d and not the sender's buffer.
  if (f && !f(from, to, d)) return;
  {
    std::lock_guard lk(mu_);
    ++delivered_;
  }
  std::lock_guard lk(s->mu);
  if (s->closed) return;
  s->queue.emplace_back(from, std::move(d));
  s->cv.notify_all();
}

}  // namespace velmo::wg
