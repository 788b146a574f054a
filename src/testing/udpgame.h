// Stand-in games for the tests of the traffic trace: python3 run under a
// program name of the test's choosing inside a namespace, sending a datagram
// every 20 ms to a UDP server of the same namespace that only receives.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/netaddr.h"
#include "testing/netns.h"

namespace velmo::testing {

// Gives at's address to the namespace's loopback and starts a server there
// that receives datagrams at at and answers none; returns once it has had
// time to bind.
Result<std::unique_ptr<Process>> StartUDPSink(const Netns& ns, const AddrPort& at);

// The script of a sender of one datagram every 20 ms to to: from a socket
// connected to it, or from an unconnected one (sendto).
std::string UDPSenderScript(const AddrPort& to, bool connected);
// The script of a program that sends nothing.
inline constexpr const char* kQuietScript = "import time\nwhile True: time.sleep(1)\n";

// Runs script in the namespace with python3 under the program name name
// (a link made in dir).
Result<std::unique_ptr<Process>> StartNamed(const Netns& ns, const std::string& dir, const std::string& name,
                                            const std::string& script);

}  // namespace velmo::testing
