/*
 * Writes and checks the two MACs that end a handshake message, and makes and opens cookie replies.
 * AddMacs remembers the MAC1 it wrote; ConsumeReply needs it to open the reply and stores the
 * cookie that later AddMacs calls use for MAC2. CookieChecker recomputes a cookie from its secret
 * and the source address, so it keeps nothing per sender. It copies what it needs under mu_ and
 * processes the message after releasing the lock.
 */
#include "wg/protocol/cookie.h"

#include <cstring>

#include "wg/protocol/noise.h"
#include "wg/protocol/timers.h"

namespace velmo::wg {

std::size_t SourceBytes(const AddrPort& src, std::span<std::uint8_t, 18> out) {
  // 4 bytes for IPv4 and 16 for IPv6; with the port that is 6 or 18, the latter filling out
  // exactly.
  std::size_t n = static_cast<std::size_t>(src.Addr().BitLen() / 8);
  if (n) std::memcpy(out.data(), src.Addr().Bytes(), n);
  out[n] = static_cast<std::uint8_t>(src.Port());
  out[n + 1] = static_cast<std::uint8_t>(src.Port() >> 8);
  return n + 2;
}

void CookieChecker::SetKeys(const Bytes32& mac1_key, const Bytes32& cookie_key) {
  std::lock_guard lock(mu_);
  mac1_key_ = mac1_key;
  cookie_key_ = cookie_key;
}

bool CookieChecker::CheckMac1(std::span<const std::uint8_t> m) const {
  // Sizes are unsigned, so a shorter message would make the subtractions below wrap.
  if (m.size() < 32) return false;
  Bytes32 key;
  {
    std::lock_guard lock(mu_);
    key = mac1_key_;
  }
  Bytes16 mac = Blake2sMac16(key, m.first(m.size() - 32));
  return Equal(mac, m.subspan(m.size() - 32, 16));
}

Bytes16 CookieChecker::CookieFor(const AddrPort& src, MonoTime now) {
  // The secret is made on first use and renewed only when a cookie is asked for. Cookies from the
  // old secret stop matching at once.
  if (!has_secret_ || now - secret_born_ >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_born_ = now;
    has_secret_ = true;
  }
  std::uint8_t b[18];
  std::size_t n = SourceBytes(src, std::span<std::uint8_t, 18>(b, 18));
  return Blake2sMac16(secret_, std::span<const std::uint8_t>(b, n));
}

bool CookieChecker::CheckMac2(std::span<const std::uint8_t> m, const AddrPort& src, MonoTime now) {
  if (m.size() < 32) return false;
  Bytes16 cookie;
  {
    std::lock_guard lock(mu_);
    cookie = CookieFor(src, now);
  }
  // MAC2 covers MAC1 too: in a 148-byte message MAC1 covers bytes 0..115 and MAC2 bytes 0..131.
  Bytes16 mac = Blake2sMac16(cookie, m.first(m.size() - 16));
  return Equal(mac, m.subspan(m.size() - 16, 16));
}

void CookieChecker::CreateReply(std::span<const std::uint8_t> m, const AddrPort& src, MonoTime now,
                                std::span<std::uint8_t, 64> reply) {
  Bytes16 cookie;
  Bytes32 key;
  {
    std::lock_guard lock(mu_);
    cookie = CookieFor(src, now);
    key = cookie_key_;
  }
  std::memcpy(reply.data() + msg::kCookieReceiver, m.data() + msg::kSender, 4);
  auto nonce = reply.subspan<msg::kCookieNonce, 24>();
  RandomBytes(nonce);
  // The message's MAC1 is the associated data, which ties the reply to that one message.
  XAeadSeal(key, nonce, cookie, m.subspan(m.size() - 32, 16), reply.data() + msg::kCookieValue);
}

void CookieGenerator::SetKeys(const Bytes32& mac1_key, const Bytes32& cookie_key) {
  mac1_key_ = mac1_key;
  cookie_key_ = cookie_key;
  // A cookie obtained under the old keys must not outlive them.
  Clear();
}

void CookieGenerator::AddMacs(std::span<std::uint8_t> m, MonoTime now) {
  std::size_t n = m.size();
  Bytes16 mac1 = Blake2sMac16(mac1_key_, m.first(n - 32));
  // MAC1 has to be in place before MAC2 is computed over it.
  std::memcpy(m.data() + n - 32, mac1.data(), 16);
  last_mac1_ = mac1;
  has_last_mac1_ = true;
  if (HasCookie(now)) {
    Bytes16 mac2 = Blake2sMac16(cookie_, m.first(n - 16));
    std::memcpy(m.data() + n - 16, mac2.data(), 16);
  } else {
    std::memset(m.data() + n - 16, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const std::uint8_t, 64> reply, MonoTime now) {
  if (!has_last_mac1_) return false;
  Bytes16 cookie;
  if (!XAeadOpen(cookie_key_, reply.subspan<msg::kCookieNonce, 24>(), reply.subspan<msg::kCookieValue, 32>(),
                 last_mac1_, cookie.data()))
    return false;
  cookie_ = cookie;
  cookie_time_ = now;
  has_cookie_ = true;
  // Each MAC1 accepts one reply. A reply that fails to open returns earlier and leaves the flag
  // set, so the genuine one can still be taken.
  has_last_mac1_ = false;
  return true;
}

bool CookieGenerator::HasCookie(MonoTime now) const {
  return has_cookie_ && now - cookie_time_ < kCookieRefreshTime;
}

void CookieGenerator::Clear() {
  has_cookie_ = false;
  has_last_mac1_ = false;
  Wipe(cookie_);
}

}  // namespace velmo::wg
