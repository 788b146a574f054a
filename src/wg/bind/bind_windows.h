// The Windows UDP bind: one IPv4 and one IPv6 socket on the same port over
// Winsock, with the ICMP "port unreachable" reset of later receives turned
// off (SIO_UDP_CONNRESET). Readiness comes from WSA events, with a close
// event that wakes receivers. Windows has no firewall mark, so SetMark
// accepts only 0.
#pragma once

#include <memory>

#include "wg/bind/bind.h"

namespace velmo::wg {

std::shared_ptr<Bind> NewWindowsBind();

}  // namespace velmo::wg
