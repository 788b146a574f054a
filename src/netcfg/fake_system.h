// An in-memory System for tests: tables the test fills in and reads back, a
// log of the changes made, and errors injected per operation.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "netcfg/system.h"

namespace velmo::netcfg {

class FakeSystem final : public System {
 public:
  // The tables. Tests edit and read them between calls.
  std::vector<Link> links;
  std::vector<Address> addresses;
  std::vector<Route> routes;                             // the main table
  std::vector<Rule> rules;                               // in the order consulted
  std::map<std::uint32_t, std::vector<Route>> tables;    // the other tables
  std::map<std::uint64_t, Settings> settings;  // missing: MTU 1500, automatic metric

  // Errors to return, by operation ("Links", "GetSettings", "SetSettings",
  // "SetAddresses", "Addresses", "Routes", "Rules", "TableRoutes", "AddRoute", "DeleteRoute") or by
  // operation and destination ("AddRoute 10.1.0.0/16"). They stay until
  // erased.
  std::map<std::string, Error> fail;

  // Each change made, as "add 10.1.0.0/16 on 7 via 0.0.0.0" or
  // "del 10.1.0.0/16 on 7 via 0.0.0.0".
  std::vector<std::string> changes;

  // Adds an interface that is up and has IPv4 settings; its index is its
  // LUID, and its type Ethernet unless given.
  Link& AddLink(std::uint64_t luid, std::string name, std::uint32_t metric = 0,
                std::uint32_t type = kIfTypeEthernet, std::string description = {});
  // Adds a route row as another program would, bypassing the log.
  void AddRow(std::string_view dst, std::uint64_t luid, std::string_view next_hop = "", std::uint32_t metric = 0);
  // The rows of one interface, as "dst via next-hop" texts.
  std::vector<std::string> RoutesOn(std::uint64_t luid) const;

  Result<std::vector<Link>> Links() override;
  Result<Settings> GetSettings(std::uint64_t luid) override;
  Result<void> SetSettings(std::uint64_t luid, const Settings& s) override;
  Result<void> SetAddresses(std::uint64_t luid, const Prefix& address) override;
  Result<std::vector<Address>> Addresses() override;
  Result<std::vector<Route>> Routes() override;
  Result<std::vector<Rule>> Rules() override;
  Result<std::vector<Route>> TableRoutes(std::uint32_t table) override;
  Result<void> AddRoute(const Route& r) override;
  Result<void> DeleteRoute(const Route& r) override;

 private:
  Result<void> Injected(const std::string& op, const Prefix* dst = nullptr) const;
  Link* Find(std::uint64_t luid);

  mutable std::mutex mu_;
};

}  // namespace velmo::netcfg
