/*
 * Classifies addresses by scanning the prefix tables in order. The lookups unmap the address
 * first, so that an IPv4-mapped one meets the IPv4 prefixes.
 */
#include "rules/classes.h"

#include "rules/tables.h"

namespace velmo::rules {

namespace {

bool inAny(const std::vector<Prefix>& table, const IPAddr& a) {
  for (const auto& p : table)
    if (p.Contains(a)) return true;
  return false;
}

}  // namespace

std::string LearnSkip(const IPAddr& addr, std::uint16_t port, std::string_view proto) {
  IPAddr a = addr.Unmap();
  if (fakeIPRange().Contains(a)) return "fake-ip";
  if (NotServer(a)) return "not-game";
  if (proto == "udp" && (port == 53 || port == 123)) return "service";
  return {};
}

bool NotServer(const IPAddr& addr) { return inAny(notServers(), addr.Unmap()); }

bool IsPublic(const IPAddr& addr) {
  IPAddr a = addr.Unmap();
  // An invalid address matches no reserved range, so without this check it would count as public.
  if (!a.IsValid() || a.IsUnspecified()) return false;
  return !inAny(reservedRanges(), a);
}

std::string AppOf(const IPAddr& addr) {
  IPAddr a = addr.Unmap();
  for (const auto& app : appNetworks())
    if (inAny(app.prefixes, a)) return std::string(app.name);
  return {};
}

bool IsWeb(std::string_view proto, std::uint16_t port) { return proto == "tcp" || port == 443; }

}  // namespace velmo::rules
