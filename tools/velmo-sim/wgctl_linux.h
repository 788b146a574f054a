// The configuration protocol of a userspace tunnel daemon over its UNIX
// control socket (/var/run/wireguard/NAME.sock). Configuration texts hold
// private keys: they are never logged or echoed into errors.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace velmo::sim {

std::string ControlSocketPath(const std::string& ifname);

// True once a daemon accepts connections on the socket.
bool ControlSocketAlive(const std::string& path);

// Sends "set=1" with these key=value lines (each ended by a line feed) and
// checks the answer's errno.
Result<void> DeviceSet(const std::string& path, std::string_view lines, Duration timeout = std::chrono::seconds(5));
// "get=1": the device's state lines, without the closing errno line.
Result<std::string> DeviceGet(const std::string& path, Duration timeout = std::chrono::seconds(5));

}  // namespace velmo::sim
