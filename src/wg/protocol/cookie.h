// MAC1, MAC2 and cookies, WireGuard's defence against handshake floods.
// Every handshake message ends in MAC1 (keyed by the receiver's public key)
// and MAC2 (keyed by a cookie that the receiver handed out, else zero). A
// responder under load answers messages without a valid MAC2 with a cookie
// reply: its secret (renewed every two minutes) MACed with the sender's
// address, encrypted to the sender under the MAC1 of the message it answers.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "base/clock.h"
#include "base/netaddr.h"
#include "wg/crypto/crypto.h"

namespace velmo::wg {

// The address bytes (4 or 16) and the port, little-endian: what a cookie
// binds. Returns the count written to out.
std::size_t SourceBytes(const AddrPort& src, std::span<std::uint8_t, 18> out);

// The receiving side; one per device. Thread-safe.
class CookieChecker {
 public:
  // mac1_key and cookie_key derive from our public key (see Identity).
  void SetKeys(const Bytes32& mac1_key, const Bytes32& cookie_key);
  // m is a whole handshake message (its last 32 bytes are MAC1 and MAC2).
  bool CheckMac1(std::span<const std::uint8_t> m) const;
  bool CheckMac2(std::span<const std::uint8_t> m, const AddrPort& src, MonoTime now);
  // Fills bytes 4..63 of a cookie reply to m (receiver index = the sender
  // index of m, found at bytes 4..7).
  void CreateReply(std::span<const std::uint8_t> m, const AddrPort& src, MonoTime now,
                   std::span<std::uint8_t, 64> reply);

 private:
  Bytes16 CookieFor(const AddrPort& src, MonoTime now);  // under mu_
  mutable std::mutex mu_;
  Bytes32 mac1_key_{};
  Bytes32 cookie_key_{};
  Bytes32 secret_{};
  MonoTime secret_born_{};
  bool has_secret_ = false;
};

// The sending side; one per peer, guarded by the peer's mutex.
class CookieGenerator {
 public:
  // mac1_key and cookie_key derive from the peer's public key.
  void SetKeys(const Bytes32& mac1_key, const Bytes32& cookie_key);
  // Writes MAC1 and MAC2 into the last 32 bytes of m.
  void AddMacs(std::span<std::uint8_t> m, MonoTime now);
  // Takes the cookie from a reply to the last message we MACed; false when
  // it does not decrypt (or there is no such message).
  bool ConsumeReply(std::span<const std::uint8_t, 64> reply, MonoTime now);
  bool HasCookie(MonoTime now) const;
  void Clear();

 private:
  Bytes32 mac1_key_{};
  Bytes32 cookie_key_{};
  Bytes16 cookie_{};
  MonoTime cookie_time_{};
  bool has_cookie_ = false;
  Bytes16 last_mac1_{};
  bool has_last_mac1_ = false;
};

}  // namespace velmo::wg
