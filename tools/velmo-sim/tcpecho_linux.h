// TCP echo servers for the simulator's game and internet servers: each
// connection is first told the address and port it came from, as one line
// ("198.18.0.2:40000\n"), and then gets back every byte it sends, so a test
// can tell a connection that came through the tunnel from a direct one and
// move data both ways. One thread serves every listener and connection.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "testing/netns.h"

namespace velmo::sim {

class TCPEcho {
 public:
  // Listens on every IPv4 address (which must exist in ns) from inside ns.
  static Result<std::unique_ptr<TCPEcho>> Start(const testing::Netns& ns, const std::vector<AddrPort>& listen);
  ~TCPEcho();
  TCPEcho(const TCPEcho&) = delete;
  TCPEcho& operator=(const TCPEcho&) = delete;

  // Connections accepted so far.
  std::uint64_t Accepted() const { return accepted_.load(); }

 private:
  struct Conn;
  TCPEcho() = default;
  void loop();
  void drop(Conn* c);
  void serve(Conn* c, bool readable);

  int ep_ = -1, stop_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;  // listeners and connections; the loop's alone
  std::atomic<std::uint64_t> accepted_{0};
  std::thread thread_;
};

}  // namespace velmo::sim
