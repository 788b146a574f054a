/*
 * Both functions write random or templated bytes through a bare pointer, so the caller must size
 * the buffer first: the prefix plus 4 bytes, or the template's Size().
 */
#include "wg/protocol/obfs.h"

#include <cstring>

#include "wg/crypto/crypto.h"

namespace velmo::wg {

void WritePrefixAndType(const Obfuscation& o, MsgKind k, std::uint8_t* out) {
  std::size_t p = PrefixOf(o, k);
  if (p) FastRandomBytes(std::span<std::uint8_t>(out, p));
  const TypeRange& r = RangeOf(o, k);
  std::uint32_t t = FastRandomIn(r.lo, r.hi);
  // Low byte first whatever the machine's order: 300 goes out as 2c 01 00 00.
  for (int b = 0; b < 4; ++b) out[p + b] = static_cast<std::uint8_t>(t >> (8 * b));
}

void FillSpecialJunk(const JunkTemplate& t, std::uint32_t unix_seconds, std::uint8_t* out) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const auto& tag : t.tags) {
    switch (tag.kind) {
      case JunkTag::Kind::Timestamp:
        // High byte first, unlike the message type.
        for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(unix_seconds >> (24 - 8 * b));
        break;
      case JunkTag::Kind::Bytes:
        std::memcpy(out, tag.bytes.data(), tag.bytes.size());
        break;
      case JunkTag::Kind::Random:
        FastRandomBytes(std::span<std::uint8_t>(out, tag.size));
        break;
      case JunkTag::Kind::Letters:
        for (std::uint32_t n = 0; n < tag.size; ++n) out[n] = static_cast<std::uint8_t>(kLetters[FastRandomIn(0, 51)]);
        break;
      case JunkTag::Kind::Digits:
        for (std::uint32_t n = 0; n < tag.size; ++n) out[n] = static_cast<std::uint8_t>('0' + FastRandomIn(0, 9));
        break;
    }
    // The next tag starts here, so size must equal the bytes just written, 4 for a timestamp.
    out += tag.size;
  }
}

}  // namespace velmo::wg
