#include "transport/conftext.h"

#include "base/strings.h"

namespace velmo::transport {

std::string PrivateKeyText(const wg::Key& key) { return Cat("private_key=", wg::KeyToHex(key), "\n"); }

std::string PeerText(const wg::Key& key, const Peer& peer, bool device_lines) {
  std::string s;
  if (device_lines) s += peer.Obfuscation.UAPI();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(peer.Keepalive).count();
  s += "replace_peers=true\n";
  s += Cat("public_key=", wg::KeyToHex(key), "\n");
  s += Cat("endpoint=", peer.Endpoint, "\n");
  s += Cat("persistent_keepalive_interval=", secs, "\n");
  s += "replace_allowed_ips=true\n";
  for (const auto& p : peer.AllowedIPs) s += Cat("allowed_ip=", p, "\n");
  return s;
}

std::string AllowedIPsText(const wg::Key& key, const std::vector<Prefix>& prefixes) {
  std::string s = Cat("public_key=", wg::KeyToHex(key), "\n", "update_only=true\n", "replace_allowed_ips=true\n");
  for (const auto& p : prefixes) s += Cat("allowed_ip=", p, "\n");
  return s;
}

GotText ParseGot(std::string_view text) {
  GotText g;
  std::int64_t sec = 0, nsec = 0;
  for (std::string_view line : Split(text, '\n')) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      g.public_key = std::string(value);
    } else if (key == "endpoint") {
      g.endpoint = std::string(value);
    } else if (key == "rx_bytes") {
      g.rx_bytes = ParseUint(value).value_or(0);
    } else if (key == "tx_bytes") {
      g.tx_bytes = ParseUint(value).value_or(0);
    } else if (key == "last_handshake_time_sec") {
      sec = ParseInt(value).value_or(0);
    } else if (key == "last_handshake_time_nsec") {
      nsec = ParseInt(value).value_or(0);
    }
  }
  if (sec > 0)
    g.last_handshake = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(sec) +
                                                                                std::chrono::nanoseconds(nsec)));
  return g;
}

}  // namespace velmo::transport
