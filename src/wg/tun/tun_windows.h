// The Wintun TUN device (tun_windows.cpp). The Wintun driver's library,
// wintun.dll, is not part of the program: it must lie beside the program's
// executable, and is loaded from there by full path on the first CreateTun
// (a failure is not kept, so a library placed later is found). One adapter
// (tunnel type "Velmo") with one session ring (kRingCapacity in
// tun_windows.cpp); Read waits on the session's
// read event and a close event, Write copies into the send ring. The copying
// is the portable ring.h: a packet larger than its buffer is given back
// and dropped, a full send ring drops the packet (as a card's full queue
// would), an ended ring ends the batch.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::wg {

// Binds the Wintun functions from the library at path (a full path).
// Errc::NotFound when the file cannot be loaded, Errc::Unsupported when it
// lacks one of the functions the device calls.
Result<void> CheckWintun(const std::wstring& path);

}  // namespace velmo::wg
