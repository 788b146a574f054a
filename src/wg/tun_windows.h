// The Wintun TUN device (tun_windows.cpp). The Wintun driver's library,
// wintun.dll, is not part of the program: it must lie beside the program's
// executable, and is loaded from there by full path on the first CreateTun.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::wg {

// Binds the Wintun functions from the library at path (a full path).
// Errc::NotFound when the file cannot be loaded, Errc::Unsupported when it
// lacks one of the functions the device calls.
Result<void> CheckWintun(const std::wstring& path);

}  // namespace velmo::wg
