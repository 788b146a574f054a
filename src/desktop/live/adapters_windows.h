// The adapters on Windows (adapters_windows.cpp): the IP Helper's adapter
// list read into HomeAdapter records, apart from the call so that it is
// tested on lists built by hand.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "desktop/live/adapters.h"

namespace velmo::desktop {

// The adapters of a GetAdaptersAddresses list, in its order: LUID, interface
// type, IPv4 unicast addresses and the valid, specified gateways.
std::vector<HomeAdapter> AdaptersOf(const IP_ADAPTER_ADDRESSES* list);

}  // namespace velmo::desktop
