// A TLS client connection on Schannel over a TCP connection of its own, for
// the requests that go to an address found by the fallback resolvers: the
// handshake names the service's host (server name indication), so that a
// server that holds many names answers with the host's certificate, and
// that certificate is checked against the host and the system's roots.
// Every wait ends at the deadline or at the context's end.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace velmo::apiclient {

class TLSConn {
 public:
  virtual ~TLSConn() = default;
  // All of data, encrypted.
  virtual Result<void> Write(std::string_view data) = 0;
  // The next bytes from the server; empty once the server has ended the
  // stream (its close notice, or the connection's end between records).
  virtual Result<std::string> Read() = 0;
};

struct TLSDial {
  AddrPort to;
  std::string name;     // the service's host: sent in the handshake and checked
  MonoTime connect_by;  // for the TCP connection
  MonoTime deadline;    // for everything, reads and writes after the handshake too
};

// Errors: Errc::Timeout at the deadline (or connect_by), the context's own
// error at its end, Errc::Unavailable for the rest: a refused or unreachable
// address, a failed handshake, or a certificate that is not valid for the
// name or not from a trusted root ("the server's certificate ..."). connected
// says whether the TCP connection was made, so that the caller can move on
// to another address when it was not.
Result<std::unique_ptr<TLSConn>> DialTLS(const Context& ctx, const TLSDial& dial, bool& connected);

// The handshake's context flags once Schannel has said that the server asks
// for a client certificate (SEC_I_INCOMPLETE_CREDENTIALS): the first time,
// the same flags with ISC_REQ_USE_SUPPLIED_CREDS, so that the handshake goes
// on with the credentials given, which hold no certificate; once they carry
// it, none: the server will not go on without one and the handshake fails.
std::optional<unsigned long> WithoutClientCertificate(unsigned long flags);

}  // namespace velmo::apiclient
