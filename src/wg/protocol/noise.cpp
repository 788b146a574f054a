/*
 * Carries out WireGuard's Noise handshake and derives the session keys. The initiator calls
 * CreateInitiation and later OpenResponse; the responder calls OpenInitiationStatic, which reveals
 * the sender's key, then OpenInitiationTimestamp with that peer's PeerKeys, then CreateResponse.
 * HandshakeState carries the chaining key and transcript hash between the steps. Both sides must
 * mix the same values in the same order, or the next AEAD open fails.
 */
#include "wg/protocol/noise.h"

#include <cstring>
#include <string_view>

namespace velmo::wg {
namespace {

// These strings are hashed byte for byte; altering one breaks the handshake with other WireGuard
// peers.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

std::span<const std::uint8_t> Str(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Initial {
  Bytes32 chaining_key;
  Bytes32 hash;  // HASH(C0 || identifier)
  Initial() {
    chaining_key = Blake2s(Str(kConstruction));
    hash = Blake2s(chaining_key, Str(kIdentifier));
  }
};
const Initial& Init() {
  // The starting values are the same for every handshake, so they are computed once, on first use;
  // C++ makes that initialisation thread-safe.
  static const Initial i;
  return i;
}

void MixHash(Bytes32& h, std::span<const std::uint8_t> data) { h = Blake2s(h, data); }

// C = KDF1(C, ikm)
void MixKey(Bytes32& ck, std::span<const std::uint8_t> ikm) {
  Bytes32 next;
  Kdf(ck, ikm, &next);
  ck = next;
  Wipe(next);
}

// (C, k) = KDF2(C, ikm)
void MixKey2(Bytes32& ck, std::span<const std::uint8_t> ikm, Bytes32& k) {
  Bytes32 next;
  // ck is an input here, so the new value goes to next first and replaces it afterwards.
  Kdf(ck, ikm, &next, &k);
  ck = next;
  Wipe(next);
}

bool Dh(std::span<const std::uint8_t, 32> priv, std::span<const std::uint8_t, 32> pub, Bytes32& out) {
  return X25519(priv, pub, out);
}

bool AllZero(std::span<const std::uint8_t> s) {
  std::uint8_t acc = 0;
  for (auto b : s) acc |= b;
  return acc == 0;
}

// The psk step shared by both sides: (C, t, k) = KDF3(C, Q); H = HASH(H || t).
void MixPsk(HandshakeState& hs, const Key& psk, Bytes32& k) {
  Bytes32 next, t;
  Kdf(hs.chaining_key, psk, &next, &t, &k);
  hs.chaining_key = next;
  // Hashing t makes the transcript depend on the preshared key, so sides with different keys fail
  // at the response's tag.
  MixHash(hs.hash, t);
  Wipe(next);
  Wipe(t);
}

void DeriveSession(const HandshakeState& hs, bool initiator, SessionKeys& keys) {
  Bytes32 first, second;
  Kdf(hs.chaining_key, {}, &first, &second);
  // The first key always serves initiator to responder, so one side's send key is the other's recv
  // key.
  keys.send = initiator ? first : second;
  keys.recv = initiator ? second : first;
  Wipe(first);
  Wipe(second);
}

}  // namespace

std::uint32_t LoadLE32(const std::uint8_t* p) {
  // Without the casts p[3] << 24 would be done in int and could overflow.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void StoreLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t LoadLE64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void StoreLE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Timestamp Tai64n(std::int64_t unix_nanos) {
  // TAI64 label: 2^62 plus the seconds; then the nanoseconds, both big-endian.
  std::int64_t secs = unix_nanos / 1'000'000'000;
  std::int64_t nanos = unix_nanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // nanos -1, corrected to secs -1 and nanos 999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::uint64_t label = (std::uint64_t{1} << 62) + static_cast<std::uint64_t>(secs);
  Timestamp t{};
  for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(nanos) >> (24 - 8 * i));
  return t;
}

// The fields are big-endian, so byte order is time order. Equal timestamps give false.
bool TimestampAfter(const Timestamp& a, const Timestamp& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

void Identity::Set(const Key& priv) {
  private_key = priv;
  public_key = PublicKeyOf(priv);
  // Peers compute the same two keys from our public key in PeerKeys::Set.
  mac1_key = Blake2s(Str(kLabelMac1), public_key);
  cookie_key = Blake2s(Str(kLabelCookie), public_key);
  valid = true;
}

void Identity::Clear() {
  Wipe(private_key);
  *this = Identity{};
}

void PeerKeys::Set(const Identity& self, const Key& remote, const Key& psk) {
  remote_static = remote;
  preshared = psk;
  // The static-static secret is computed once and reused by every handshake, so Set must run again
  // when our identity changes. All zero marks it unusable, which CreateInitiation and
  // OpenInitiationTimestamp test for.
  if (!self.valid || !Dh(self.private_key, remote, static_dh)) static_dh = {};
  mac1_key = Blake2s(Str(kLabelMac1), remote);
  cookie_key = Blake2s(Str(kLabelCookie), remote);
}

void HandshakeState::Wipe() {
  // The qualifier is needed because the member Wipe hides the free function.
  wg::Wipe(hash);
  wg::Wipe(chaining_key);
  wg::Wipe(local_ephemeral_private);
  *this = HandshakeState{};
}

bool CreateInitiation(const Identity& self, const PeerKeys& peer, std::uint32_t local_index, const Timestamp& now,
                      HandshakeState& hs, std::span<std::uint8_t, 148> m) {
  if (!self.valid || AllZero(peer.static_dh)) return false;
  hs = HandshakeState{};
  hs.chaining_key = Init().chaining_key;
  // The responder's static key enters the hash without being sent, so only a message made for that
  // key will open.
  hs.hash = Blake2s(Init().hash, peer.remote_static);
  hs.local_index = local_index;
  hs.local_ephemeral_private = GeneratePrivateKey();
  Key eph_pub = PublicKeyOf(hs.local_ephemeral_private);

  StoreLE32(m.data() + msg::kSender, local_index);
  std::memcpy(m.data() + msg::kInitEphemeral, eph_pub.data(), 32);
  MixKey(hs.chaining_key, eph_pub);
  MixHash(hs.hash, eph_pub);

  Bytes32 dh, k;
  if (!Dh(hs.local_ephemeral_private, peer.remote_static, dh)) return false;
  MixKey2(hs.chaining_key, dh, k);
  // Nonce 0 is fine because MixKey2 yields a fresh k for each seal. The hash so far is the
  // associated data, and the ciphertext is mixed in only afterwards; the opener follows the same
  // order.
  AeadSeal(k, 0, self.public_key, hs.hash, m.data() + msg::kInitStatic);
  MixHash(hs.hash, m.subspan(msg::kInitStatic, 48));

  MixKey2(hs.chaining_key, peer.static_dh, k);
  AeadSeal(k, 0, now, hs.hash, m.data() + msg::kInitTimestamp);
  // 28 bytes are the 12-byte timestamp and the 16-byte tag.
  MixHash(hs.hash, m.subspan(msg::kInitTimestamp, 28));
  Wipe(dh);
  Wipe(k);
  return true;
}

// Needs only our identity, since the sender is unknown until its static key is decrypted.
// remote_static is meaningful only when this returns true; on a failed exchange or open hs is
// wiped.
bool OpenInitiationStatic(const Identity& self, std::span<const std::uint8_t, 148> m, HandshakeState& hs,
                          Key& remote_static) {
  if (!self.valid) return false;
  hs = HandshakeState{};
  hs.chaining_key = Init().chaining_key;
  hs.hash = Blake2s(Init().hash, self.public_key);
  hs.remote_index = LoadLE32(m.data() + msg::kSender);
  std::memcpy(hs.remote_ephemeral.data(), m.data() + msg::kInitEphemeral, 32);
  MixKey(hs.chaining_key, hs.remote_ephemeral);
  MixHash(hs.hash, hs.remote_ephemeral);

  Bytes32 dh, k;
  bool ok = Dh(self.private_key, hs.remote_ephemeral, dh);
  if (ok) {
    MixKey2(hs.chaining_key, dh, k);
    ok = AeadOpen(k, 0, m.subspan(msg::kInitStatic, 48), hs.hash, remote_static.data());
  }
  if (ok) MixHash(hs.hash, m.subspan(msg::kInitStatic, 48));
  Wipe(dh);
  Wipe(k);
  if (!ok) hs.Wipe();
  return ok;
}

bool OpenInitiationTimestamp(const PeerKeys& peer, std::span<const std::uint8_t, 148> m, HandshakeState& hs,
                             Timestamp& ts) {
  if (AllZero(peer.static_dh)) return false;
  Bytes32 k;
  // Advances the chaining key before the open is tried, so after a failure hs cannot be used for
  // another attempt.
  MixKey2(hs.chaining_key, peer.static_dh, k);
  bool ok = AeadOpen(k, 0, m.subspan(msg::kInitTimestamp, 28), hs.hash, ts.data());
  if (ok) MixHash(hs.hash, m.subspan(msg::kInitTimestamp, 28));
  Wipe(k);
  return ok;
}

bool CreateResponse(const PeerKeys& peer, std::uint32_t local_index, HandshakeState& hs,
                    std::span<std::uint8_t, 92> m, SessionKeys& keys) {
  // hs must come from both OpenInitiation steps: the remote index, remote ephemeral and mixed keys
  // are used from here on.
  hs.local_index = local_index;
  hs.local_ephemeral_private = GeneratePrivateKey();
  Key eph_pub = PublicKeyOf(hs.local_ephemeral_private);
  StoreLE32(m.data() + msg::kSender, local_index);
  StoreLE32(m.data() + msg::kRespReceiver, hs.remote_index);
  std::memcpy(m.data() + msg::kRespEphemeral, eph_pub.data(), 32);
  MixKey(hs.chaining_key, eph_pub);
  MixHash(hs.hash, eph_pub);

  Bytes32 dh, k;
  bool ok = Dh(hs.local_ephemeral_private, hs.remote_ephemeral, dh);
  if (ok) MixKey(hs.chaining_key, dh);
  // Ephemeral with ephemeral first, then ephemeral with the initiator's static key. The && skips
  // this step if the first failed.
  ok = ok && Dh(hs.local_ephemeral_private, peer.remote_static, dh);
  if (ok) {
    MixKey(hs.chaining_key, dh);
    MixPsk(hs, peer.preshared, k);
    // Sealing nothing leaves just a 16-byte tag, which proves that the responder reached the same
    // keys.
    AeadSeal(k, 0, {}, hs.hash, m.data() + msg::kRespEmpty);
    MixHash(hs.hash, m.subspan(msg::kRespEmpty, 16));
    DeriveSession(hs, false, keys);
  }
  Wipe(dh);
  Wipe(k);
  return ok;
}

bool OpenResponse(const Identity& self, const PeerKeys& peer, std::span<const std::uint8_t, 92> m,
                  HandshakeState& hs, SessionKeys& keys) {
  // Work on a copy so that a forged response leaves the handshake intact.
  HandshakeState t = hs;
  Key eph{};
  std::memcpy(eph.data(), m.data() + msg::kRespEphemeral, 32);
  MixKey(t.chaining_key, eph);
  MixHash(t.hash, eph);
  Bytes32 dh, k;
  bool ok = Dh(t.local_ephemeral_private, eph, dh);
  if (ok) MixKey(t.chaining_key, dh);
  // Mirrors CreateResponse from the other end: our static private key with its ephemeral public
  // key gives the same secret.
  ok = ok && Dh(self.private_key, eph, dh);
  if (ok) {
    MixKey(t.chaining_key, dh);
    MixPsk(t, peer.preshared, k);
    // The plaintext is empty; the array merely supplies a pointer.
    std::uint8_t none[1];
    ok = AeadOpen(k, 0, m.subspan(msg::kRespEmpty, 16), t.hash, none);
  }
  if (ok) {
    MixHash(t.hash, m.subspan(msg::kRespEmpty, 16));
    t.remote_index = LoadLE32(m.data() + msg::kSender);
    t.remote_ephemeral = eph;
    DeriveSession(t, true, keys);
    // The caller's state changes only after the tag has verified. The copy is wiped below on
    // success and failure alike.
    hs = t;
  }
  t.Wipe();
  Wipe(dh);
  Wipe(k);
  return ok;
}

}  // namespace velmo::wg
