/*
 * Holds the one System the package reads, and implements the fake that tests fill. SetSystem
 * replaces the shared instance, and CurrentSystem creates the platform's on first use. FakeSystem
 * guards its tables with its own mutex and hands out copies.
 */
#include "learn/system.h"

namespace velmo::learn {

namespace {
std::mutex systemMu;
// Guarded by systemMu; null until a system is set or first asked for.
std::shared_ptr<System> current;
}  // namespace

void SetSystem(std::shared_ptr<System> s) {
  std::lock_guard l(systemMu);
  current = std::move(s);
}

std::shared_ptr<System> CurrentSystem() {
  std::lock_guard l(systemMu);
  // Created under the lock, so callers racing for the first use get the same instance.
  if (!current) current = NewSystem();
  return current;
}

std::vector<TCPRow> FakeSystem::TCP() {
  std::lock_guard l(mu_);
  return tcp_;
}
std::vector<UDPRow> FakeSystem::UDP() {
  std::lock_guard l(mu_);
  return udp_;
}
ProcessTree FakeSystem::Tree() {
  std::lock_guard l(mu_);
  ++trees_;
  return tree_;
}
std::vector<std::string> FakeSystem::NamesOf(std::uint32_t pid) {
  std::lock_guard l(mu_);
  // Reads tree_ directly: calling Tree() would lock mu_ a second time and raise the count.
  return tree_.NamesOf(pid);
}
int FakeSystem::Trees() {
  std::lock_guard l(mu_);
  return trees_;
}
std::vector<IPAddr> FakeSystem::LocalAddrs() {
  std::lock_guard l(mu_);
  return local_;
}
void FakeSystem::SetTCP(std::vector<TCPRow> rows) {
  std::lock_guard l(mu_);
  tcp_ = std::move(rows);
}
void FakeSystem::SetUDP(std::vector<UDPRow> rows) {
  std::lock_guard l(mu_);
  udp_ = std::move(rows);
}
void FakeSystem::AddProcess(std::uint32_t pid, std::uint32_t parent, std::string name,
                            std::vector<std::string> others) {
  std::lock_guard l(mu_);
  tree_.Names[pid] = std::move(name);
  tree_.Parents[pid] = parent;
  // Adding a known process again without other names clears its earlier ones.
  if (others.empty())
    tree_.Others.erase(pid);
  else
    tree_.Others[pid] = std::move(others);
}
void FakeSystem::RemoveProcess(std::uint32_t pid) {
  std::lock_guard l(mu_);
  tree_.Names.erase(pid);
  tree_.Parents.erase(pid);
  tree_.Others.erase(pid);
}
void FakeSystem::SetLocalAddrs(std::vector<IPAddr> a) {
  std::lock_guard l(mu_);
  local_ = std::move(a);
}

}  // namespace velmo::learn
