/*
 * Checks a game record and its parts before use, stopping at the first broken rule and returning
 * it as an Invalid error. Game::Validate runs the record's own fields first, then hands each
 * region to checkRegion, and links between regions come last because they need the collected
 * region ids. Prefixes of regions and of the game's network pass through the same checkPrefix.
 * Nested errors gain the game or region as context on the way up. Nothing is modified or looked up
 * on the network.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "base/strings.h"
#include "rules/game.h"
#include "rules/tables.h"

namespace velmo::rules {

namespace {

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& table) {
  std::string out;
  for (auto s : table) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Wraps the message in std::unexpected, so any function here that returns a Result can return it
// directly.
std::unexpected<Error> invalid(std::string msg) { return Fail(Errc::Invalid, std::move(msg)); }

// A real rounded to a whole number, printed as Go's %.0f does (ties to even,
// "-0" for small negatives, "NaN" and "+Inf").
std::string wholeNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 digits before the point, so 400 bytes hold any finite value with
  // its sign. to_chars writes no terminator, hence the length taken from r.ptr.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

// Tests the shape alone: two bytes, neither a lower-case letter. "RU" passes, "ru" and "RUS" fail,
// and no list of countries is consulted.
bool isCountryCode(std::string_view c) {
  if (c.size() != 2) return false;
  for (char ch : c)
    if (ch >= 'a' && ch <= 'z') return false;
  return true;
}

// The reserved range as seen by a prefix of the other family: an IPv6 prefix
// meets the IPv4 ranges in their mapped form.
Prefix inFamilyOf(const Prefix& p, const Prefix& reserved) {
  if (p.Addr().Is6() && reserved.Addr().Is4()) return Prefix(reserved.Addr().Map(), reserved.Bits() + 96);
  return reserved;
}

Result<void> checkRegion(const Game& g, const Region& r, bool strict) {
  std::string at = Cat("game ", g.ID, "/", r.ID);
  // Strict mode demands prefixes even when Select is set; otherwise Select can stand in for an
  // empty list.
  if (r.CIDRs.empty()) {
    if (strict) return invalid(Cat(at, ": no prefixes"));
    if (!r.Select) return invalid(Cat(at, ": needs cidrs or select"));
  }
  for (const auto& p : r.CIDRs)
    if (auto ok = checkPrefix(p); !ok) return Fail(at, ok.error());
  for (const auto& pr : r.Ports) {
    if (pr.Proto != "udp" && pr.Proto != "tcp") return invalid(Cat(at, ": port proto ", Quote(pr.Proto)));
    // A single port is written with From equal to To. As From is at least 1 and not above To, To
    // cannot be 0 either.
    if (pr.From == 0 || pr.From > pr.To) return invalid(Cat(at, ": bad port range ", pr.From, "-", pr.To));
  }
  for (const auto& t : r.Probes)
    if (auto ok = t.Validate(); !ok) return Fail(at, ok.error());
  for (const auto& c : r.AvoidExitCountries)
    if (!isCountryCode(c))
      return invalid(Cat(at, ": avoid_exit_countries: ", Quote(c), " is not a country code like RU"));
  for (const auto& c : r.FallbackExitCountries)
    if (!isCountryCode(c))
      return invalid(Cat(at, ": fallback_exit_countries: ", Quote(c), " is not a country code like RU"));
  return Ok();
}

}  // namespace

bool MatchesID(std::string_view id) {
  // The limit of 63 is the pattern's first character plus up to 62 more. A hyphen is refused at
  // index 0 but accepted at the end, so "a-" matches and "-a" does not.
  if (id.empty() || id.size() > 63) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

Result<void> checkPrefix(const Prefix& p) {
  if (!p.IsValid()) return invalid("invalid prefix");
  if (Prefix m = p.Masked(); m != p) return invalid(Cat("prefix ", p, " has host bits set (use ", m, ")"));
  if ((p.Addr().Is4() && p.Bits() < 8) || (p.Addr().Is6() && p.Bits() < 16))
    return invalid(Cat("prefix ", p, " is too broad"));
  for (const auto& r : reservedRanges())
    if (p.Overlaps(inFamilyOf(p, r))) return invalid(Cat("prefix ", p, " overlaps reserved range ", r));
  return Ok();
}

Result<void> CheckGenres(const std::vector<std::string>& genres) {
  constexpr std::size_t kMax = 4;
  if (genres.size() > kMax) return invalid(Cat("at most ", kMax, " genres"));
  // The views point into the caller's strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& g : genres) {
    if (!isOneOf(knownGenres, g)) return invalid(Cat("unknown genre ", Quote(g), " (known: ", joined(knownGenres), ")"));
    if (!seen.insert(g).second) return invalid(Cat("genre ", g, " twice"));
  }
  return Ok();
}

Result<void> ProbeTarget::Validate() const {
  if (Method == "icmp") {
    if (!IPAddr::Parse(Address)) return invalid(Cat("probe ", Quote(Address), ": icmp target must be an IP address"));
    return Ok();
  }
  if (Method == "udp-echo") {
    if (!AddrPort::Parse(Address)) return invalid(Cat("probe ", Quote(Address), ": udp-echo target must be ip:port"));
    return Ok();
  }
  return invalid(Cat("probe ", Quote(Address), ": unknown method ", Quote(Method)));
}

// The id is checked first because later messages use it unquoted as their context.
Result<void> Game::Validate(bool strict) const {
  if (!MatchesID(ID)) return invalid(Cat("game ", Quote(ID), ": id must match ", idPattern));
  std::string at = Cat("game ", ID);
  if (Name.empty()) return invalid(Cat(at, ": name is required"));
  if (Regions.empty()) return invalid(Cat(at, ": at least one region is required"));
  if (!Kind.empty() && Kind != "game" && Kind != "app")
    return invalid(Cat(at, ": kind must be ", Quote("game"), " or ", Quote("app")));
  // An empty launcher is fine for any kind; a set one needs both Kind "app" and a known store.
  if (!Launcher.empty() && (Kind != "app" || !isOneOf(knownStores, Launcher)))
    return invalid(Cat(at, ": launcher ", Quote(Launcher), " must be a store (", joined(knownStores), ") of an app"));
  if (auto ok = CheckGenres(Genres); !ok) return Fail(at, ok.error());
  for (const auto& w : With)
    if (!MatchesID(w) || w == ID) return invalid(Cat(at, ": with: ", Quote(w), " is not another app's id"));
  for (const auto& [store, ids] : Stores) {
    if (!isOneOf(knownStores, store))
      return invalid(Cat(at, ": unknown store ", Quote(store), " (known: ", joined(knownStores), ")"));
    if (ids.empty()) return invalid(Cat(at, ": store ", store, " has no ids"));
  }
  for (const auto& p : Network)
    if (auto ok = checkPrefix(p); !ok) return Fail(Cat(at, ": network"), ok.error());
  // Filled while the regions are checked, then used to resolve the backbone's ends. Its views stay
  // valid because Regions is not changed here.
  std::set<std::string_view> ids;
  for (const auto& r : Regions) {
    if (!MatchesID(r.ID)) return invalid(Cat(at, ": region ", Quote(r.ID), ": bad id"));
    if (!ids.insert(r.ID).second) return invalid(Cat(at, ": duplicate region ", r.ID));
    if (r.Name.empty()) return invalid(Cat(at, "/", r.ID, ": name is required"));
    // Returned as it is, since checkRegion already puts the game and region in its message.
    if (auto ok = checkRegion(*this, r, strict); !ok) return ok;
  }
  for (const auto& l : Backbone) {
    bool known = ids.contains(l.A) && ids.contains(l.B);
    // Requiring A before B gives a pair one spelling and rules out a link from a region to itself.
    // The range test is negated as a whole so that NaN, which fails every comparison, is refused
    // too.
    if (!known || !(l.A < l.B) || !(l.Ms >= 0 && l.Ms <= 1000))
      return invalid(Cat(at, ": bad backbone link ", l.A, "\u2013", l.B, " ", wholeNumber(l.Ms), " ms"));
  }
  return Ok();
}

}  // namespace velmo::rules
