// The Linux UDP bind: one IPv4 and one IPv6 socket on the same port, batched
// with recvmmsg and sendmmsg.
#pragma once

#include <memory>

#include "wg/bind/bind.h"

namespace velmo::wg {

std::shared_ptr<Bind> NewLinuxBind();

// Sets one UDP socket's traffic class to DSCP 46 and its queue priority to 6
// (on), or both back to 0. A dual-stack IPv6 socket gets the IPv4 class too.
Result<void> MarkGameSocket(int fd, bool on = true);

}  // namespace velmo::wg
