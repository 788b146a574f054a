#include "transport/conftext.h"

#include <algorithm>

#include "base/strings.h"

namespace velmo::transport {

namespace {

std::uint16_t KeepaliveSeconds(const Peer& peer) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(peer.Keepalive).count();
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(secs, 0, 65535));
}

}  // namespace

wg::DeviceChange KeyChange(const wg::Key& key) {
  wg::DeviceChange c;
  c.private_key = key;
  return c;
}

wg::DeviceChange PeerChangeOf(const wg::Key& key, const Peer& peer, const std::optional<awg::Obfuscation>& obfs) {
  wg::DeviceChange c;
  c.obfuscation = obfs;
  c.replace_peers = true;
  wg::PeerChange& p = c.peers.emplace_back();
  p.public_key = key;
  p.endpoint = peer.Endpoint;
  p.persistent_keepalive = KeepaliveSeconds(peer);
  p.replace_allowed_ips = true;
  p.allowed_ips = peer.AllowedIPs;
  return c;
}

wg::DeviceChange AllowedIPsChange(const wg::Key& key, const std::vector<Prefix>& prefixes) {
  wg::DeviceChange c;
  wg::PeerChange& p = c.peers.emplace_back();
  p.public_key = key;
  p.update_only = true;
  p.replace_allowed_ips = true;
  p.allowed_ips = prefixes;
  return c;
}

std::string PrivateKeyText(const wg::Key& key) { return Cat("private_key=", wg::KeyToHex(key), "\n"); }

std::string PeerText(const wg::Key& key, const Peer& peer, bool device_lines) {
  std::string s;
  if (device_lines) s += peer.Obfuscation.UAPI();
  s += "replace_peers=true\n";
  s += Cat("public_key=", wg::KeyToHex(key), "\n");
  s += Cat("endpoint=", peer.Endpoint, "\n");
  s += Cat("persistent_keepalive_interval=", KeepaliveSeconds(peer), "\n");
  s += "replace_allowed_ips=true\n";
  for (const auto& p : peer.AllowedIPs) s += Cat("allowed_ip=", p, "\n");
  return s;
}

std::string AllowedIPsText(const wg::Key& key, const std::vector<Prefix>& prefixes) {
  std::string s = Cat("public_key=", wg::KeyToHex(key), "\n", "update_only=true\n", "replace_allowed_ips=true\n");
  for (const auto& p : prefixes) s += Cat("allowed_ip=", p, "\n");
  return s;
}

}  // namespace velmo::transport
