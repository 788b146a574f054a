// The Linux UDP bind: one IPv4 and one IPv6 socket on the same port, batched
// with recvmmsg and sendmmsg.
#pragma once

#include <memory>

#include "wg/bind.h"

namespace velmo::wg {

std::shared_ptr<Bind> NewLinuxBind();

}  // namespace velmo::wg
