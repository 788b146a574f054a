// IP Helper rows as netcfg's own records and back. Kept apart from the calls
// so that the translation is tested on rows built by hand.
#pragma once

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "netcfg/system.h"

namespace velmo::netcfg::win {

IPAddr AddrOf(const SOCKADDR_INET& a);
SOCKADDR_INET SockaddrOf(const IPAddr& a);  // IPv4 only; an unset address is 0.0.0.0

// An interface row, with its IPv4 settings row when it has one.
Link LinkOf(const MIB_IF_ROW2& row, const MIB_IPINTERFACE_ROW* ipv4);
Settings SettingsOf(const MIB_IPINTERFACE_ROW& row);
// Writes s into row for SetIpInterfaceEntry (which takes no site prefix
// length for IPv4).
void ApplySettings(MIB_IPINTERFACE_ROW& row, const Settings& s);

// A route row; the metric is the route's own. Rows of other families or not
// IPv4 on both sides give an invalid dst.
Route RouteOf(const MIB_IPFORWARD_ROW2& row);
// Fills the key (interface, destination, next hop) and, for an addition, the
// metric and origin of r into a row already set up by InitializeIpForwardEntry.
void FillRoute(MIB_IPFORWARD_ROW2& row, const Route& r);

Address AddressOf(const MIB_UNICASTIPADDRESS_ROW& row);
// Fills a row set up by InitializeUnicastIpAddressEntry for one address of an
// interface, valid until removed.
void FillAddress(MIB_UNICASTIPADDRESS_ROW& row, std::uint64_t luid, const Prefix& p);

}  // namespace velmo::netcfg::win
