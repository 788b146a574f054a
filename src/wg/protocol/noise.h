// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake as WireGuard runs it:
// building and opening the initiation (148 bytes) and the response (92
// bytes), and deriving the transport keys. Pure functions over explicit
// state: no tables, no clocks, no obfuscation. The type field, MAC1 and MAC2
// are written by the caller (the type value depends on the obfuscation and
// the MACs cover it).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "wg/crypto/crypto.h"
#include "wg/protocol/keys.h"

namespace velmo::wg {

using Timestamp = std::array<std::uint8_t, 12>;  // TAI64N

// TAI64N of a time given as nanoseconds since the Unix epoch.
Timestamp Tai64n(std::int64_t unix_nanos);
// True when a is later than b (both TAI64N; byte order is time order).
bool TimestampAfter(const Timestamp& a, const Timestamp& b);

// The local side's long-term identity and the values derived from it.
struct Identity {
  Key private_key{};
  Key public_key{};
  Bytes32 mac1_key{};    // HASH("mac1----" || public_key): MAC1 of messages to us
  Bytes32 cookie_key{};  // HASH("cookie--" || public_key): our cookie replies
  bool valid = false;
  void Set(const Key& priv);
  void Clear();
};

// What we know of a remote peer's keys.
struct PeerKeys {
  Key remote_static{};
  Key preshared{};        // zero: none
  Bytes32 static_dh{};    // DH(our private, remote static); zero if low order
  Bytes32 mac1_key{};     // HASH("mac1----" || remote_static)
  Bytes32 cookie_key{};   // HASH("cookie--" || remote_static)
  void Set(const Identity& self, const Key& remote, const Key& psk);
};

// The handshake in flight: the running hash and chaining key and the
// ephemeral keys.
struct HandshakeState {
  Bytes32 hash{};
  Bytes32 chaining_key{};
  Key local_ephemeral_private{};
  Key remote_ephemeral{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  void Wipe();
};

// The keys of one session.
struct SessionKeys {
  Bytes32 send{};
  Bytes32 recv{};
};

// Offsets within the messages (type at 0, reserved 1..3).
namespace msg {
inline constexpr std::size_t kSender = 4;
// initiation
inline constexpr std::size_t kInitEphemeral = 8;
inline constexpr std::size_t kInitStatic = 40;     // 32 + tag
inline constexpr std::size_t kInitTimestamp = 88;  // 12 + tag
inline constexpr std::size_t kInitMac1 = 116;
inline constexpr std::size_t kInitMac2 = 132;
// response
inline constexpr std::size_t kRespReceiver = 8;
inline constexpr std::size_t kRespEphemeral = 12;
inline constexpr std::size_t kRespEmpty = 44;  // tag only
inline constexpr std::size_t kRespMac1 = 60;
inline constexpr std::size_t kRespMac2 = 76;
// cookie reply
inline constexpr std::size_t kCookieReceiver = 4;
inline constexpr std::size_t kCookieNonce = 8;
inline constexpr std::size_t kCookieValue = 32;  // 16 + tag
// transport
inline constexpr std::size_t kDataReceiver = 4;
inline constexpr std::size_t kDataCounter = 8;
}  // namespace msg

// Initiator: fills the initiation from byte 4 up to MAC1 (sender index,
// ephemeral, static, timestamp) and sets hs. False when the peer's static
// key is of low order.
bool CreateInitiation(const Identity& self, const PeerKeys& peer, std::uint32_t local_index, const Timestamp& now,
                      HandshakeState& hs, std::span<std::uint8_t, 148> m);

// Responder, first half: decrypts the initiator's static key. On success hs
// holds the state after the static key and remote_static the key.
bool OpenInitiationStatic(const Identity& self, std::span<const std::uint8_t, 148> m, HandshakeState& hs,
                          Key& remote_static);
// Responder, second half, once the peer is known: decrypts the timestamp.
bool OpenInitiationTimestamp(const PeerKeys& peer, std::span<const std::uint8_t, 148> m, HandshakeState& hs,
                             Timestamp& ts);

// Responder: fills the response from byte 4 up to MAC1 and derives the
// session (responder's send key is the initiator's receive key).
bool CreateResponse(const PeerKeys& peer, std::uint32_t local_index, HandshakeState& hs,
                    std::span<std::uint8_t, 92> m, SessionKeys& keys);

// Initiator: opens the response for hs and derives the session.
bool OpenResponse(const Identity& self, const PeerKeys& peer, std::span<const std::uint8_t, 92> m,
                  HandshakeState& hs, SessionKeys& keys);

std::uint32_t LoadLE32(const std::uint8_t* p);
void StoreLE32(std::uint8_t* p, std::uint32_t v);
std::uint64_t LoadLE64(const std::uint8_t* p);
void StoreLE64(std::uint8_t* p, std::uint64_t v);

}  // namespace velmo::wg
