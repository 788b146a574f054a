// The prober of ICMP echo (IPv4 type 8/0, IPv6 type 128/129).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "probe/prober.h"

namespace velmo::probe {

class ICMPEcho final : public Prober {
 public:
  // conn comes from DialICMPFrom; v6 chooses ICMPv6 messages; size is the
  // payload size, clamped to 20..1400 bytes.
  ICMPEcho(std::unique_ptr<Conn> conn, bool v6, std::uint64_t session, std::size_t size);
  ~ICMPEcho() override;

  void Close() override;
  Result<Reply> Recv(MonoTime deadline) override;
  Result<void> Send(std::uint64_t seq, WallTime sent_at) override;

  std::uint64_t Session() const { return session_; }
  std::size_t Size() const { return size_; }
  bool V6() const { return v6_; }
  Conn& Connection() { return *conn_; }

 private:
  std::unique_ptr<Conn> conn_;
  bool v6_;
  std::uint64_t session_;
  std::size_t size_;
  std::vector<std::uint8_t> recv_;
};

Result<std::unique_ptr<ICMPEcho>> NewICMPEcho(std::unique_ptr<Conn> conn, bool v6, std::size_t size);

}  // namespace velmo::probe
