/*
 * Creates a WireGuard transport over a new Windows bind, passing on the result unchanged.
 */
#include "transport/wireguard.h"
#include "wg/bind/bind_windows.h"

namespace velmo::transport {

Result<std::unique_ptr<WireGuard>> NewWireGuard(std::shared_ptr<wg::Tun> tun, std::string_view private_key,
                                                const Logger& log) {
  // The extra bind argument picks the four-parameter overload, so this does not recurse.
  return NewWireGuard(std::move(tun), wg::NewWindowsBind(), private_key, log);
}

}  // namespace velmo::transport
