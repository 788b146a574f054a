#include "probe/icmpecho.h"

#include "probe/errors.h"
#include "probe/icmp.h"
#include "probe/random.h"

namespace velmo::probe {

namespace {
constexpr std::size_t kICMPRecvBuffer = 1464;
}

ICMPEcho::ICMPEcho(std::unique_ptr<Conn> conn, bool v6, std::uint64_t session, std::size_t size)
    : conn_(std::move(conn)), v6_(v6), session_(session), size_(ClampICMPPayload(size)), recv_(kICMPRecvBuffer) {}

ICMPEcho::~ICMPEcho() { Close(); }

void ICMPEcho::Close() {
  if (conn_) conn_->Close();
}

Result<void> ICMPEcho::Send(std::uint64_t seq, WallTime) {
  auto msg = BuildEchoRequest(v6_, seq, session_, size_);
  return conn_->Write(msg);
}

Result<Reply> ICMPEcho::Recv(MonoTime deadline) {
  MonoTime at{};
  auto n = conn_->Read(recv_, deadline, &at);
  if (!n) return Fail(n.error());
  auto rep = ParseEchoReply(v6_, std::span<const std::uint8_t>(recv_.data(), *n));
  if (!rep) return rep;
  rep->ReceivedAt = at;
  if (rep->Session != session_) return Fail(Refuse(Refusal::OtherSession));
  return rep;
}

Result<std::unique_ptr<ICMPEcho>> NewICMPEcho(std::unique_ptr<Conn> conn, bool v6, std::size_t size) {
  auto s = RandomSession();
  if (!s) return Fail(s.error());
  return std::make_unique<ICMPEcho>(std::move(conn), v6, *s, size);
}

}  // namespace velmo::probe
