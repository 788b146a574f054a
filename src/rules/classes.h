// Classes of the server addresses the system observes. An IPv4-mapped IPv6
// address is always taken in its IPv4 form. None of these fails: an invalid
// address is simply in no class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/netaddr.h"

namespace velmo::rules {

// Why an observed server is not to be learned as a game server: "fake-ip"
// (a substitute address of another VPN), "not-game" (a network that never
// holds game servers), "service" (DNS or NTP over UDP), or empty.
std::string LearnSkip(const IPAddr& addr, std::uint16_t port, std::string_view proto);

// True when the address lies in a network that never holds game servers.
bool NotServer(const IPAddr& addr);

// False for an invalid or unspecified address and for the reserved ranges.
bool IsPublic(const IPAddr& addr);

// The catalogue id of the known app whose networks hold the address, or empty.
std::string AppOf(const IPAddr& addr);

// Web-like traffic: any TCP, or port 443.
bool IsWeb(std::string_view proto, std::uint16_t port);

}  // namespace velmo::rules
