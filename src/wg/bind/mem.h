// In-memory UDP for tests: a MemNet joins any number of binds, each at one
// address; datagrams sent to an address and port that a bind has open are
// queued for its receiver, others vanish. A filter may look at, change the
// length of, or drop every datagram in flight.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wg/bind/bind.h"

namespace velmo::wg {

class MemNet : public std::enable_shared_from_this<MemNet> {
 public:
  struct BindState;
  // false drops the datagram.
  using Filter = std::function<bool(const AddrPort& from, const AddrPort& to, std::vector<std::uint8_t>& bytes)>;

  static std::shared_ptr<MemNet> New() { return std::shared_ptr<MemNet>(new MemNet()); }
  // A bind whose datagrams come from addr.
  std::shared_ptr<Bind> NewBind(IPAddr addr);
  void SetFilter(Filter f);
  // Datagrams delivered so far (not dropped).
  std::uint64_t Delivered() const;

  // Used by the binds.
  Result<std::uint16_t> Attach(const IPAddr& addr, std::uint16_t port, const std::shared_ptr<BindState>& s);
  void Detach(const AddrPort& at);
  void Deliver(const AddrPort& from, const AddrPort& to, std::span<const std::uint8_t> bytes);

 private:
  MemNet() = default;
  mutable std::mutex mu_;
  std::map<AddrPort, std::weak_ptr<BindState>> open_;
  std::uint16_t next_port_ = 40000;
  Filter filter_;
  std::uint64_t delivered_ = 0;
};

}  // namespace velmo::wg
