// A capture of the IPv4 UDP packets arriving on one interface of a test
// namespace, for tests that look at what a socket puts in the IP header.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/netns.h"

namespace velmo::testing {

class UDPCapture {
 public:
  // Listens on the interface ifname of ns.
  static Result<UDPCapture> Open(const Netns& ns, const std::string& ifname);
  UDPCapture(UDPCapture&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UDPCapture& operator=(UDPCapture&&) = delete;
  ~UDPCapture();

  // Reads what has arrived until 200 ms pass without a packet, adding each
  // UDP packet's TOS byte under its source port.
  void Drain(std::map<std::uint16_t, std::vector<int>>& tosByPort);

 private:
  explicit UDPCapture(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmo::testing
