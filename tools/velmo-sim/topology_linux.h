// The simulator's network: the hub, client and edge namespaces with their
// veth pairs, addresses and routes; per edge a tunnel daemon, an echo
// responder and the gates in front of its ports; the game servers behind
// every edge and, for the direct path, in the hub. Everything goes when the
// object is destroyed, also after a build that failed half-way.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "gate_linux.h"
#include "pingecho_linux.h"
#include "scenario.h"
#include "service.h"
#include "tcpecho_linux.h"
#include "testing/netns.h"

namespace velmo::sim {

struct Tools {
  std::string wg;    // the tunnel daemon (velmo-wg)
  std::string echo;  // the echo responder (velmo-echo)
};

class Topology final : public Edges {
 public:
  static Result<std::unique_ptr<Topology>> Build(const Scenario& sc, const Plan& plan, const Tools& tools, Logger log);
  ~Topology() override;

  // The loop thread inside the hub, where the API listens.
  GateLoop& Hub() { return *hub_loop_; }

  Result<void> AllowDevice(const std::string& public_key, const Prefix& address) override;
  Result<void> Silence(std::size_t edge, Part part, bool silent) override;
  Result<void> RelayTo(std::size_t edge) override;
  std::vector<GateStats> Gates() override;
  void Mark() override;

 private:
  struct EdgeGates {
    GateLoop* loop = nullptr;
    long endpoint = -1, alt = -1, probe = -1, gateway = -1;  // gate numbers; -1: none
  };

  Topology(const Scenario& sc, const Plan& plan, Logger log) : sc_(sc), plan_(plan), log_(std::move(log)) {}
  Result<void> build(const Tools& tools);
  Result<void> buildEdge(std::size_t i, const Tools& tools);
  Result<void> addServers(const testing::Netns& ns);
  Result<void> startTCP(const testing::Netns& ns, const std::vector<AddrPort>& servers);
  Result<void> resolveRelease();

  const Scenario& sc_;
  const Plan& plan_;
  Logger log_;
  std::mutex mu_;  // orders device changes

  // Destroyed in reverse order: the loops close their sockets and leave the
  // namespaces, the daemons end, then the links and the namespaces go.
  std::vector<std::unique_ptr<testing::Netns>> netns_;
  std::vector<std::unique_ptr<testing::Veth>> veths_;
  std::vector<std::unique_ptr<testing::Process>> procs_;
  std::unique_ptr<GateLoop> hub_loop_;
  std::vector<std::unique_ptr<GateLoop>> edge_loops_;
  std::vector<std::unique_ptr<TCPEcho>> tcp_;  // TCP echo of the servers, in the hub and every edge
  std::unique_ptr<PingEcho> ping_;  // the hub's ICMP echo, when the direct path is slowed
  std::vector<EdgeGates> gates_;
  std::atomic<std::size_t> relay_edge_{0};  // where the relay passes datagrams on
};

// Removes what simulators that are no longer running left behind: their
// namespaces (and the processes in them) and control sockets. Gives the
// names removed.
std::vector<std::string> CleanLeftovers();

}  // namespace velmo::sim
