/*
 * Turns configuration text into a change and a device view back into text. ParseSet walks the text
 * once, line by line; the first public_key line switches it from device settings to peer settings,
 * and each later one starts another peer. The first bad line ends the parse with an error, so a
 * caller gets either a complete change or none. FormatGet works the other way, appending device
 * lines first and then one block per peer, so that a reader can tell the levels apart by position
 * alone.
 */
#include "wg/control/uapi.h"

#include <chrono>

#include "base/strings.h"

namespace velmo::wg {

namespace {

// Line numbers start at 1 and count blank lines too, so they match what an editor shows.
std::unexpected<Error> LineError(int line, std::string_view what, Errc code = Errc::Invalid) {
  return Fail(code, Cat("line ", line, ": ", what));
}

// "true" or "false".
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "true") return true;
  if (v == "false") return false;
  return std::nullopt;
}

}  // namespace

// A repeated single-valued line overrides the earlier one, while allowed_ip lines add up.
Result<DeviceChange> ParseSet(std::string_view text, const Obfuscation& current) {
  DeviceChange out;
  // Lines are set on a copy, so current stays as it was even when a later line fails.
  Obfuscation obfs = current;
  bool has_obfs = false;
  PeerChange* peer = nullptr;
  int line = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view l = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // For "a=1\nb=2" the first pass ends with pos 4; the second finds no line feed, takes the rest
    // and sets pos to 7, the end.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    // Only the first "=" divides the line; later ones belong to the value.
    std::size_t eq = l.find('=');
    // The line's text is not quoted back: it might be a key.
    if (eq == std::string_view::npos) return LineError(line, "missing \"=\"");
    std::string_view key = l.substr(0, eq), value = l.substr(eq + 1);
    // Quotes the value, so the branches that parse keys must not use it; they call LineError with
    // fixed text.
    auto bad = [&](std::string_view what) { return LineError(line, Cat("bad ", key, " ", Quote(value), what)); };

    if (key == "public_key") {
      auto k = ParseKeyHex(value);
      if (!k) return LineError(line, "bad public_key");
      if (IsZero(*k)) return LineError(line, "public_key is zero");
      // The same key given twice makes two entries, kept in text order. The push may move the
      // vector's storage, so peer has to be taken again from back() each time.
      out.peers.push_back(PeerChange{});
      peer = &out.peers.back();
      peer->public_key = *k;
      continue;
    }
    if (!peer) {
      // Device level.
      if (key == "private_key") {
        auto k = ParseKeyHex(value);
        if (!k) return LineError(line, "bad private_key");
        out.private_key = *k;
      } else if (key == "listen_port") {
        auto v = ParseUint(value, 65535);
        if (!v) return bad("");
        out.listen_port = static_cast<std::uint16_t>(*v);
      } else if (key == "fwmark") {
        auto v = ParseUint(value, UINT32_MAX);
        if (!v) return bad("");
        out.fwmark = static_cast<std::uint32_t>(*v);
      } else if (key == "replace_peers") {
        auto b = ParseBool(value);
        if (!b) return bad("");
        // Flags only ever switch on: "replace_peers=true" followed by "replace_peers=false" leaves
        // true.
        out.replace_peers = out.replace_peers || *b;
      } else if (Obfuscation::IsKey(key)) {
        if (auto r = obfs.Set(key, value); !r) return Fail(Cat("line ", line), r.error());
        has_obfs = true;
      } else {
        return LineError(line, Cat("unknown key ", Quote(key)));
      }
      continue;
    }
    // Peer level.
    if (key == "update_only" || key == "remove" || key == "replace_allowed_ips") {
      auto b = ParseBool(value);
      if (!b) return bad("");
      bool& f = key == "update_only" ? peer->update_only : key == "remove" ? peer->remove : peer->replace_allowed_ips;
      f = f || *b;
    } else if (key == "preshared_key") {
      auto k = ParseKeyHex(value);
      if (!k) return LineError(line, "bad preshared_key");
      peer->preshared_key = *k;
    } else if (key == "endpoint") {
      auto ap = AddrPort::Parse(value);
      // A port of 0 parses as a number but is no destination to send to, so it is refused here.
      if (!ap || ap->Port() == 0) return bad("");
      peer->endpoint = *ap;
    } else if (key == "persistent_keepalive_interval") {
      auto v = ParseUint(value, 65535);
      if (!v) return bad("");
      peer->persistent_keepalive = static_cast<std::uint16_t>(*v);
    } else if (key == "allowed_ip") {
      auto p = Prefix::Parse(value);
      if (!p) return bad("");
      peer->allowed_ips.push_back(*p);
    } else if (key == "protocol_version") {
      if (value != "1") return LineError(line, Cat("unsupported protocol_version ", Quote(value)), Errc::Protocol);
    } else if (key == "private_key" || key == "listen_port" || key == "fwmark" || key == "replace_peers" ||
               Obfuscation::IsKey(key)) {
      return LineError(line, Cat(key, " must come before the first public_key"));
    } else {
      return LineError(line, Cat("unknown key ", Quote(key)));
    }
  }
  if (has_obfs) {
    if (auto r = obfs.Validate(); !r) return Fail("obfuscation", r.error());
    out.obfuscation = std::move(obfs);
  }
  return out;
}

std::string FormatGet(const DeviceView& v) {
  std::string s;
  if (v.private_key) s += Cat("private_key=", KeyToHex(*v.private_key), "\n");
  s += Cat("listen_port=", v.listen_port, "\n");
  if (v.fwmark) s += Cat("fwmark=", v.fwmark, "\n");
  s += v.obfuscation.Lines();
  // The device's drops, as extra device keys (which `wg` passes over); a
  // reason that never happened is left out.
  for (std::size_t i = 0; i < kDropReasons; ++i)
    if (v.drops.n[i] != 0) s += Cat("drop_", DropReasonName(DropReason(i)), "=", v.drops.n[i], "\n");
  for (const PeerView& p : v.peers) {
    s += Cat("public_key=", KeyToHex(p.public_key), "\n");
    // A peer without a preshared key prints as 64 zeros, the form that a change reads as none.
    s += Cat("preshared_key=", KeyToHex(p.preshared_key.value_or(Key{})), "\n");
    s += "protocol_version=1\n";
    if (p.endpoint.IsValid()) s += Cat("endpoint=", p.endpoint, "\n");
    auto since = p.last_handshake.time_since_epoch();
    auto sec = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - sec);
    // No handshake is the epoch and prints as 0 and 0; a time before it would otherwise print
    // negative numbers.
    if (since.count() <= 0) sec = {}, nsec = {};
    s += Cat("last_handshake_time_sec=", static_cast<std::int64_t>(sec.count()), "\n");
    s += Cat("last_handshake_time_nsec=", static_cast<std::int64_t>(nsec.count()), "\n");
    s += Cat("tx_bytes=", p.tx_bytes, "\n");
    s += Cat("rx_bytes=", p.rx_bytes, "\n");
    s += Cat("persistent_keepalive_interval=", p.persistent_keepalive, "\n");
    for (const Prefix& a : p.allowed_ips) s += Cat("allowed_ip=", a, "\n");
  }
  return s;
}

}  // namespace velmo::wg
