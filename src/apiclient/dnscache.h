// Addresses found for host names, kept for a while as a resolver would; one
// per transport, shared by its requests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/netaddr.h"

namespace velmo::apiclient {

class DNSCache {
 public:
  std::optional<std::vector<IPAddr>> Get(const std::string& host) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(host);
    if (it == entries_.end()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= it->second.until) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.addrs;
  }
  void Put(const std::string& host, const std::vector<IPAddr>& addrs, Duration ttl) {
    std::lock_guard lk(mu_);
    entries_[host] = Entry{addrs, std::chrono::steady_clock::now() + ttl};
  }
  void Drop(const std::string& host) {
    std::lock_guard lk(mu_);
    entries_.erase(host);
  }

 private:
  struct Entry {
    std::vector<IPAddr> addrs;
    MonoTime until;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace velmo::apiclient
