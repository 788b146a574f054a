// The prober of the service's UDP echo protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "probe/prober.h"

namespace velmo::probe {

class UDPEcho final : public Prober {
 public:
  // conn is connected to the echo server; size is the request size, clamped
  // to 64..1400 bytes.
  UDPEcho(std::unique_ptr<Conn> conn, std::uint64_t session, std::size_t size);
  ~UDPEcho() override;

  void Close() override;
  Result<Reply> Recv(MonoTime deadline) override;
  Result<void> Send(std::uint64_t seq, WallTime sent_at) override;

  std::uint64_t Session() const { return session_; }
  std::size_t Size() const { return send_.size(); }
  Conn& Connection() { return *conn_; }

  // Given each accepted reply before Recv returns it; set before the first
  // Recv.
  std::function<void(const Reply&)> OnReply;

 private:
  std::unique_ptr<Conn> conn_;
  std::uint64_t session_;
  std::vector<std::uint8_t> send_;
  std::vector<std::uint8_t> recv_;
};

// A UDP echo prober on a connected socket, with a fresh random session.
Result<std::unique_ptr<UDPEcho>> NewUDPEcho(std::unique_ptr<Conn> conn, std::size_t size);

// Opens a UDP socket connected to addr ("host:port", either IP family) and
// makes the prober on it; a host name is looked up within ctx.
Result<std::unique_ptr<UDPEcho>> DialUDPEcho(const Context& ctx, std::string_view addr, std::size_t size);

}  // namespace velmo::probe
