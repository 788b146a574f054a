/*
 * Sends numbered echo requests over one connection and accepts only replies that carry its own
 * session. Send and Recv each reuse a buffer of their own made at construction, so a call
 * overwrites what the previous one left there.
 */
#include "probe/udpecho.h"

#include "probe/dial.h"
#include "probe/errors.h"
#include "probe/random.h"

namespace velmo::probe {

UDPEcho::UDPEcho(std::unique_ptr<Conn> conn, std::uint64_t session, std::size_t size)
    : conn_(std::move(conn)), session_(session), send_(ClampRequestSize(size)), recv_(kMaxPacket) {}

UDPEcho::~UDPEcho() { Close(); }

void UDPEcho::Close() {
  // The destructor comes here too, so after an explicit Close the connection's Close runs again.
  if (conn_) conn_->Close();
}

Result<void> UDPEcho::Send(std::uint64_t seq, WallTime sent_at) {
  if (auto r = EncodeRequest(send_, seq, session_, sent_at); !r) return r;
  return conn_->Write(send_);
}

Result<Reply> UDPEcho::Recv(MonoTime deadline) {
  MonoTime at{};
  auto n = conn_->Read(recv_, deadline, &at);
  if (!n) return Fail(n.error());
  auto rep = DecodeReply(std::span<const std::uint8_t>(recv_.data(), *n));
  if (!rep) return rep;
  rep->ReceivedAt = at;
  // A foreign session ends this call with an error instead of another read, and OnReply does not
  // see the reply.
  if (rep->Session != session_) return Fail(Refuse(Refusal::OtherSession));
  if (OnReply) OnReply(*rep);
  return rep;
}

Result<std::unique_ptr<UDPEcho>> NewUDPEcho(std::unique_ptr<Conn> conn, std::size_t size) {
  auto s = RandomSession();
  if (!s) return Fail(s.error());
  return std::make_unique<UDPEcho>(std::move(conn), *s, size);
}

Result<std::unique_ptr<UDPEcho>> DialUDPEcho(const Context& ctx, std::string_view addr, std::size_t size) {
  auto c = DialUDP(ctx, addr);
  if (!c) return Fail(c.error());
  return NewUDPEcho(std::move(*c), size);
}

}  // namespace velmo::probe
