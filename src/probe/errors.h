// Failures of the probers that callers tell apart without reading texts: the
// decoder's refusals of a datagram, and which receive and send failures pass.
#pragma once

#include "base/error.h"

namespace velmo::probe {

// Why a datagram was refused. Every refusal error carries one as its payload,
// also when it is wrapped.
enum class Refusal {
  TooShort,        // "probe: packet too short"
  BadMagic,        // "probe: bad magic"
  UnexpectedType,  // "probe: unexpected packet type"
  OtherSession,    // "probe: reply belongs to another session"
};

// The refusal error with its standard text.
Error Refuse(Refusal r);
// A refusal whose text is the standard one followed by ": " and detail.
Error Refuse(Refusal r, const std::string& detail);

// The refusal an error chain carries, or nullptr.
const Refusal* RefusalOf(const Error& e);

// A failure that one send or receive may meet without ending a measurement:
// a network time-out or an operating-system failure of the socket, but not
// the use of a closed connection.
bool IsPassing(const Error& e);

}  // namespace velmo::probe
