// What the traffic learning reads of the system besides the trace: the IPv4
// socket tables with their owning processes, the process tree and the
// addresses of the computer's interfaces. The Linux System is a thin layer
// over procnet: the tables of every network namespace (connected UDP sockets
// with their peer) and the process tree named by the kernel's comm, since a
// game under a compatibility layer keeps its own name there while its image
// is the loader; a comm cut to 15 bytes is completed from the image path or
// the command line (procnet::StartedName). A process also answers to its
// image's file name and its first argument's (ProcessTree::Others): the
// comm is its main thread's, which a program may rename. These are
// procnet::CommandNames, the naming that the add window, the game cards and
// split mode share. The Windows System
// (system_windows.cpp) takes the tables and tree from procnet and the
// addresses from GetAdaptersAddresses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/netaddr.h"
#include "procnet/procnet.h"

namespace velmo::learn {

// The rows are the process tables' own; a TCP state of 5 is established.
inline constexpr std::uint32_t kTCPEstablished = procnet::kEstablished;
using TCPRow = procnet::TCPRow;
using UDPRow = procnet::UDPRow;  // Remote is unset for a socket that is not connected

struct ProcessTree {
  std::unordered_map<std::uint32_t, std::string> Names;       // executable's file name
  std::unordered_map<std::uint32_t, std::uint32_t> Parents;  // parent process id
  // The other names a process answers to where they differ from its name:
  // on Linux its image's file name and its first argument's, since a
  // program that names its main thread (game engines do) changes the
  // command name the tree's name comes from.
  std::unordered_map<std::uint32_t, std::vector<std::string>> Others;
  // A process's name, then its others; empty when it is not in the tree.
  std::vector<std::string> NamesOf(std::uint32_t pid) const {
    auto it = Names.find(pid);
    if (it == Names.end()) return {};
    std::vector<std::string> out{it->second};
    if (auto o = Others.find(pid); o != Others.end()) out.insert(out.end(), o->second.begin(), o->second.end());
    return out;
  }
};

class System {
 public:
  virtual ~System() = default;
  // The computer's IPv4 TCP connections and UDP endpoints; empty when the
  // tables cannot be read.
  virtual std::vector<TCPRow> TCP() = 0;
  virtual std::vector<UDPRow> UDP() = 0;
  // The established connections these processes hold; by default from the
  // whole table.
  virtual std::vector<TCPRow> TCPHeldBy(const std::vector<std::uint32_t>& pids) {
    std::vector<TCPRow> out = TCP();
    std::erase_if(out, [&](const TCPRow& r) {
      return r.State != kTCPEstablished || std::find(pids.begin(), pids.end(), r.PID) == pids.end();
    });
    return out;
  }
  // Both tables from one reading; by default one after the other.
  virtual void Tables(std::vector<TCPRow>& tcp, std::vector<UDPRow>& udp) {
    tcp = TCP();
    udp = UDP();
  }
  // A fresh snapshot of the running processes; empty when none can be taken.
  virtual ProcessTree Tree() = 0;
  // Every name one process answers to, its tree name first, then its
  // others; empty when it is gone. By default from a whole tree.
  virtual std::vector<std::string> NamesOf(std::uint32_t pid) { return Tree().NamesOf(pid); }
  // The addresses of the interfaces; empty when the list cannot be read.
  virtual std::vector<IPAddr> LocalAddrs() = 0;
};

// The system the package reads: the one set here, else the platform's.
void SetSystem(std::shared_ptr<System> s);
std::shared_ptr<System> CurrentSystem();
std::shared_ptr<System> NewSystem();  // defined by the OS adapter

// A system whose tables tests fill.
class FakeSystem final : public System {
 public:
  std::vector<TCPRow> TCP() override;
  std::vector<UDPRow> UDP() override;
  ProcessTree Tree() override;
  std::vector<std::string> NamesOf(std::uint32_t pid) override;  // not counted in Trees
  std::vector<IPAddr> LocalAddrs() override;

  void SetTCP(std::vector<TCPRow> rows);
  void SetUDP(std::vector<UDPRow> rows);
  void AddProcess(std::uint32_t pid, std::uint32_t parent, std::string name, std::vector<std::string> others = {});
  void RemoveProcess(std::uint32_t pid);
  void SetLocalAddrs(std::vector<IPAddr> a);
  // How many whole trees were taken.
  int Trees();

 private:
  std::mutex mu_;
  int trees_ = 0;
  std::vector<TCPRow> tcp_;
  std::vector<UDPRow> udp_;
  ProcessTree tree_;
  std::vector<IPAddr> local_;
};

}  // namespace velmo::learn
