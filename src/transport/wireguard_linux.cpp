/*
 * Wraps the system's Linux UDP bind and leaves the key check, device setup and errors to the
 * overload that takes a bind.
 */
#include "transport/wireguard.h"
#include "wg/bind/bind_linux.h"

namespace velmo::transport {

Result<std::unique_ptr<WireGuard>> NewWireGuard(std::shared_ptr<wg::Tun> tun, std::string_view private_key,
                                                const Logger& log) {
  return NewWireGuard(std::move(tun), wg::NewLinuxBind(), private_key, log);
}

}  // namespace velmo::transport
