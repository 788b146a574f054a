// Helpers of the daemon's end-to-end tests: a configuration client for the
// control socket, tunnel daemons started inside a namespace, and a UDP relay
// that sits on the path between two daemons, records what passes and can
// change the source port it forwards from.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "testing/netns.h"

namespace velmo::wge2e {

// One request on /var/run/wireguard/IFNAME.sock; the get text or an error
// holding the errno answer.
Result<std::string> UapiGet(const std::string& ifname);
Result<void> UapiSet(const std::string& ifname, const std::string& text);
// key=value of one peer block of a get text (the first peer when key is
// per-peer); empty when absent.
std::string GetValue(const std::string& get_text, const std::string& key);

// A daemon serving IFNAME inside ns: velmo-wg or wireguard-go. Waits until the
// control socket answers.
Result<std::unique_ptr<testing::Process>> StartDaemon(const testing::Netns& ns, const std::string& bin,
                                                      const std::string& ifname);

struct Keypair {
  std::string priv_hex, priv_b64, pub_hex, pub_b64;
};
Keypair NewKeypair();

// A datagram the relay forwarded.
struct Seen {
  bool from_left = false;  // left to right
  std::vector<std::uint8_t> bytes;
};

// Forwards datagrams between a left daemon and a right one. The left daemon
// sends to LeftAddr(); the relay passes them on to right from its right
// socket, and answers from right go back to where left last sent from.
class Relay {
 public:
  // Sockets are made inside ns on addr (ports left and right_port).
  static Result<std::unique_ptr<Relay>> Start(const testing::Netns& ns, IPAddr addr, std::uint16_t left_port,
                                              std::uint16_t right_port, AddrPort right);
  ~Relay();
  // Forwards from a new right socket on port from now on.
  Result<void> MoveRight(std::uint16_t port);
  std::vector<Seen> Taken() const;
  void Clear();
  std::size_t CountFromRight() const;
  // Sends bytes to right from a socket of its own (port), and gives how many
  // datagrams come back to that socket within wait.
  Result<int> Inject(const std::vector<std::vector<std::uint8_t>>& datagrams, std::uint16_t port,
                     std::chrono::milliseconds wait);

 private:
  Relay() = default;
  void Loop();
  const testing::Netns* ns_ = nullptr;
  IPAddr addr_;
  AddrPort right_;
  int left_ = -1;
  std::atomic<int> rightfd_{-1};
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<int> old_;  // earlier right sockets, closed at the end
  AddrPort left_peer_;
  std::thread t_;
};

}  // namespace velmo::wge2e
