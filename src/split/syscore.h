// The portable part of the system side: the owner tables read on Refresh,
// the picked-program test over the process list, and the physical adapter
// that dials leave by. The operating system is reached only through Sources,
// so tests give canned tables and process lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "procnet/procnet.h"
#include "split/system.h"

namespace velmo::split {

struct Sources {
  std::function<std::vector<procnet::TCPRow>()> tcp;
  // The owner of one TCP connection looked up alone (procnet::TCPOwner):
  // when set, the TCP table is not read whole on Refresh, and it is read
  // only when this answers none.
  std::function<std::optional<std::uint32_t>(const AddrPort& local, const AddrPort& remote)> tcpOwner;
  // The same for the UDP socket a flow leaves from (procnet::UDPOwner).
  std::function<std::optional<std::uint32_t>(const AddrPort& local, const AddrPort& remote)> udpOwner;
  std::function<std::vector<procnet::UDPRow>()> udp;
  // The processes by every name they answer to (procnet::CommandTree).
  std::function<procnet::Processes()> tree;
  std::function<std::string(std::uint32_t)> image;  // a process's name as tree names it
  Clock* clock = nullptr;                           // the system clock when unset
};

// The sources of this computer (procnet).
Sources SystemSources();

// Trimmed, lower-cased, non-empty names.
std::unordered_set<std::string> NamesOf(const std::vector<std::string>& names);

class SystemCore {
 public:
  // A process list is taken again once it is older than this.
  static constexpr Duration kListAge = std::chrono::seconds(2);
  // How many parents up a descendant of a picked program is looked for.
  static constexpr int kParentSteps = 8;

  SystemCore(Sources src, Logger log);

  void Refresh(bool tcp, bool udp);
  std::uint32_t Owner(std::uint8_t proto, const AddrPort& local, const AddrPort& remote);
  void Pick(const std::vector<std::string>& names);
  bool Picked(std::uint32_t pid, MonoTime born);
  void Adapter(std::uint32_t index, const IPAddr& src);
  std::pair<std::uint32_t, IPAddr> AdapterNow() const;
  // Grows by one whenever Adapter changes the index or the address.
  std::uint64_t AdapterEpoch() const { return epoch_.load(std::memory_order_acquire); }

 private:
  struct Pair {
    AddrPort local, remote;
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  struct PairHash {
    std::size_t operator()(const Pair& p) const noexcept { return p.local.Hash() * 1000003u ^ p.remote.Hash(); }
  };

  void readTCP();
  void readUDP();
  bool staleLocked(std::uint32_t pid, MonoTime born) const;
  void listLocked();
  void logRunningLocked();

  Sources src_;
  Logger log_;
  Clock& clock_;

  std::mutex tmu_;
  std::unordered_map<Pair, std::uint32_t, PairHash> tcp_;
  std::unordered_map<std::uint16_t, std::vector<procnet::UDPRow>> udp_;

  std::mutex pmu_;
  std::unordered_set<std::string> names_;
  std::unordered_set<std::uint32_t> pids_;
  std::unordered_map<std::uint32_t, std::string> all_;
  bool have_list_ = false;  // false forces a new list
  MonoTime at_{};
  std::vector<std::string> running_;

  mutable std::mutex amu_;
  std::uint32_t index_ = 0;
  IPAddr src_addr_;
  std::atomic<std::uint64_t> epoch_{0};
};

// A System whose owners, picked test and adapter are the portable core's:
// each platform's System adds only the dials and the echo.
class CoreSystem : public System {
 public:
  CoreSystem(Sources src, Logger log) : core_(std::move(src), std::move(log)) {}

  std::uint32_t Owner(std::uint8_t proto, const AddrPort& l, const AddrPort& r) override { return core_.Owner(proto, l, r); }
  void Refresh(bool tcp, bool udp) override { core_.Refresh(tcp, udp); }
  void Adapter(std::uint32_t index, const IPAddr& src) override { core_.Adapter(index, src); }
  std::uint64_t AdapterEpoch() const override { return core_.AdapterEpoch(); }
  void Pick(const std::vector<std::string>& names) override { core_.Pick(names); }
  bool Picked(std::uint32_t pid, MonoTime born) override { return core_.Picked(pid, born); }

 protected:
  // The adapter dials and echoes leave by: its index and source address.
  std::pair<std::uint32_t, IPAddr> AdapterNow() const { return core_.AdapterNow(); }

 private:
  SystemCore core_;
};

}  // namespace velmo::split
