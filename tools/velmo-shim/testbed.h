// A tunnel through the shim in network namespaces, for the end-to-end tests
// and the benchmark:
//
//   client ns                 middle ns (velmo-shim)              server ns
//   tunnel 10.81.0.1  --veth--  10.81.1.2:7000 (listen)  --veth--  tunnel 10.81.0.2
//   10.81.1.1                   10.81.1.3:7001 (relay)             10.81.2.2:51820
//                               10.81.2.1
//
// Both ends run our tunnel device with the copy layer; the client's TUN
// device sits behind the packet counter. A program socket on port 9000 of
// each tunnel address sends and receives test datagrams. Everything made is
// removed by the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "antiloss/format.h"
#include "antiloss/options.h"
#include "awg/params.h"
#include "base/error.h"
#include "testing/netns.h"
#include "transport/counter.h"
#include "transport/wireguard.h"
#include "wg/bind/bind.h"

namespace velmo::shimtest {

inline const AddrPort kShimListen(IPAddr::V4(10, 81, 1, 2), 7000);
inline const AddrPort kShimRelay(IPAddr::V4(10, 81, 1, 3), 7001);
inline const AddrPort kServerUDP(IPAddr::V4(10, 81, 2, 2), 51820);
inline const IPAddr kClientTunnel = IPAddr::V4(10, 81, 0, 1);
inline const IPAddr kServerTunnel = IPAddr::V4(10, 81, 0, 2);
inline constexpr std::uint16_t kAppPort = 9000;

struct Options {
  std::string shim_bin;
  std::vector<std::string> shim_args;  // loss, delay, dup... (addresses are added)
  awg::Params obfuscation;
  std::optional<antiloss::Options> client_copies, server_copies;
};

// One small data datagram as a UDP bind under the copy layer saw it.
struct Seen {
  MonoTime at;  // when it was sent, or when its receive batch was read
  antiloss::PacketKey key;
  bool marked = false;
  AddrPort peer;  // destination or source
};

// Wraps a tunnel end's UDP bind below its copy layer and notes every small
// data datagram sent and received. With a port, opens there whatever the
// device asks for.
class RecordingBind final : public wg::Bind {
 public:
  RecordingBind(std::shared_ptr<wg::Bind> inner, std::uint16_t port, antiloss::Format f)
      : inner_(std::move(inner)), port_(port), format_(f) {}
  Result<wg::Opened> Open(std::uint16_t port) override;
  Result<void> Close() override { return inner_->Close(); }
  Result<void> SetMark(std::uint32_t m) override { return inner_->SetMark(m); }
  Result<void> Send(wg::Buffers b, const wg::Endpoint& ep) override;
  Result<wg::Endpoint> ParseEndpoint(std::string_view t) override { return inner_->ParseEndpoint(t); }
  std::size_t BatchSize() const override { return inner_->BatchSize(); }
  std::vector<Seen> Received() const;
  std::vector<Seen> Sent() const;

 private:
  void Note(std::vector<Seen>& to, std::span<const std::uint8_t> d, const AddrPort& peer, MonoTime at);

  std::shared_ptr<wg::Bind> inner_;
  std::uint16_t port_;
  antiloss::Format format_;
  mutable std::mutex mu_;
  std::vector<Seen> received_, sent_;
};

class Testbed {
 public:
  static Result<std::unique_ptr<Testbed>> Start(const Options& o);
  ~Testbed();

  transport::WireGuard& Client() { return *client_; }
  transport::WireGuard& Server() { return *server_; }
  transport::Counter& ClientCounter() { return *counter_; }
  const RecordingBind& ServerBind() const { return *server_bind_; }
  const RecordingBind& ClientBind() const { return *client_bind_; }

  // Sends from the client program until the server program hears one.
  Result<void> Handshake(Duration timeout);
  // Sends n datagrams of size bytes (a sequence number in front) every
  // interval from one end's program to the other's, and gives how many
  // distinct ones arrived within a second after the last was sent.
  std::size_t Stream(bool downstream, std::size_t n, std::size_t size, Duration interval);
  // Both directions at once; gives (received downstream, received upstream).
  std::pair<std::size_t, std::size_t> Both(std::size_t n, std::size_t size, Duration interval);
  // From the client program to any address (routed into the tunnel).
  void SendFromClient(IPAddr to, std::size_t n);
  // Stops the shim and gives its final counters line.
  Result<std::string> StopShim();

 private:
  Testbed() = default;
  struct Flow;

  std::unique_ptr<testing::Netns> nc_, nm_, ns_;
  std::unique_ptr<testing::Veth> v1_, v2_;
  std::unique_ptr<testing::Process> shim_;
  std::shared_ptr<transport::Counter> counter_;
  std::shared_ptr<RecordingBind> server_bind_, client_bind_;
  std::unique_ptr<transport::WireGuard> client_, server_;
  int client_fd_ = -1, server_fd_ = -1;
};

}  // namespace velmo::shimtest
