/*
 * Parses fixed prefix texts into tables kept in function-local statics, so an accessor's later
 * calls return a reference to the same object without parsing again. The initialisation is
 * thread-safe by the language, and callers need no setup call first.
 */
#include "rules/tables.h"

#include <initializer_list>

namespace velmo::rules {

namespace {

// A text that fails to parse leaves nothing to dereference, so a new entry must be a well-formed
// prefix.
std::vector<Prefix> parseAll(std::initializer_list<std::string_view> texts) {
  std::vector<Prefix> out;
  out.reserve(texts.size());
  for (auto t : texts) out.push_back(*Prefix::Parse(t));  // constant texts, known to parse
  return out;
}

}  // namespace

const Prefix& fakeIPRange() {
  static const Prefix p = *Prefix::Parse("198.18.0.0/15");
  return p;
}

const std::vector<Prefix>& notServers() {
  static const std::vector<Prefix> t = parseAll({
      "198.18.0.0/15", "91.105.192.0/23", "91.108.4.0/22", "91.108.8.0/22", "91.108.12.0/22", "91.108.16.0/22",
      "91.108.20.0/22", "91.108.56.0/22", "95.161.64.0/20", "149.154.160.0/20", "185.76.151.0/24", "104.16.0.0/13",
      "104.24.0.0/14", "172.64.0.0/13", "146.75.0.0/16", "151.101.0.0/16", "199.232.0.0/16",
  });
  return t;
}

const std::vector<AppNetwork>& appNetworks() {
  static const std::vector<AppNetwork> t = {
      {"discord", parseAll({"104.29.0.0/16", "162.159.128.0/19", "66.22.192.0/18"})},
  };
  return t;
}

const std::vector<Prefix>& reservedRanges() {
  static const std::vector<Prefix> t = parseAll({
      "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
      "192.168.0.0/16", "224.0.0.0/3", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8",
  });
  return t;
}

}  // namespace velmo::rules
