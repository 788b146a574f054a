// The fixed tables behind the address classes and the record checks. They are
// built on first use and only read afterwards.
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netaddr.h"

namespace velmo::rules {

// The id syntax, as shown in messages.
inline constexpr std::string_view idPattern = "^[a-z0-9][a-z0-9-]{0,62}$";

inline constexpr std::array<std::string_view, 18> knownGenres = {
    "shooter", "battle-royale", "moba",   "strategy", "rpg",    "mmo",    "action",   "survival", "horror",
    "coop",    "party",         "sandbox", "vehicles", "racing", "sports", "fighting", "card",     "simulator",
};

inline constexpr std::array<std::string_view, 7> knownStores = {
    "steam", "epic", "riot", "gog", "ubisoft", "battlenet", "ea",
};

struct AppNetwork {
  std::string_view name;
  std::vector<Prefix> prefixes;
};

// Where another VPN or accelerator hands out substitute server addresses.
const Prefix& fakeIPRange();
// Networks that never hold game servers (messengers, content delivery).
const std::vector<Prefix>& notServers();
// Networks of known apps, by catalogue id.
const std::vector<AppNetwork>& appNetworks();
// Local, private, multicast and other non-public ranges.
const std::vector<Prefix>& reservedRanges();

}  // namespace velmo::rules
