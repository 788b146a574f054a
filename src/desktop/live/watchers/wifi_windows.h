// What the Windows WLAN adapter shows of itself beyond wifi.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace velmo::desktop {

// A WLAN call's Windows error as the watchers read it: Errc::NotFound for
// no interface or no link (not connected), Errc::Permission,
// Errc::Unsupported, else Errc::IO.
Error WLANError(std::string_view what, std::uint32_t err);

}  // namespace velmo::desktop
