/*
 * Fetches a socket table through a callback and decodes its bytes into rows. ReadOwnerTable
 * retries with a larger buffer while the call reports it too small, and its result can go straight
 * to either decoder. Both decoders rely on Rows for their bounds, so the empty buffer of a failed
 * read decodes to no value, not to an empty list.
 */
#include "procnet/owner_tables.h"

#include <algorithm>

namespace velmo::procnet {
namespace {

constexpr std::size_t kTCPRowWords = 6, kUDPRowWords = 3;

std::uint32_t Word(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
AddrPort At(const std::uint8_t* addr, const std::uint8_t* port) {
  // The high byte comes first: bytes 1 and 187 give 1 * 256 + 187 = 443.
  return AddrPort(IPAddr::V4Bytes(addr), static_cast<std::uint16_t>(port[0] << 8 | port[1]));
}

// The rows of a table whose rows are `words` words long, up to its count
// or the buffer's end; none without a count.
std::optional<std::span<const std::uint8_t>> Rows(std::span<const std::uint8_t> buf, std::size_t words,
                                                  std::size_t& count) {
  if (buf.size() < 4) return std::nullopt;
  std::size_t row = 4 * words;
  // The division drops a row cut short: 75 bytes with 24-byte rows hold (75 - 4) / 24 = 2 rows,
  // even if the count says 3.
  count = std::min<std::size_t>(Word(buf.data()), (buf.size() - 4) / row);
  return buf.subspan(4, count * row);
}

constexpr std::uint32_t kInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
constexpr std::uint32_t kFirstBuffer = 65536, kSlack = 16384;
constexpr int kCalls = 4;

}  // namespace

std::vector<std::uint8_t> ReadOwnerTable(const std::function<std::uint32_t(void* buf, std::uint32_t* size)>& call) {
  std::vector<std::uint8_t> buf(kFirstBuffer);
  for (int i = 0; i < kCalls; ++i) {
    auto size = static_cast<std::uint32_t>(buf.size());
    std::uint32_t rc = call(buf.data(), &size);
    if (rc == 0) return buf;
    if (rc != kInsufficientBuffer) return {};
    // The call has put the size it needs into size: 100000 makes the next buffer 116384 bytes.
    buf.assign(std::size_t{size} + kSlack, 0);
  }
  return {};
}

std::optional<std::vector<TCPRow>> DecodeTCPOwnerTable(std::span<const std::uint8_t> buf) {
  std::size_t n = 0;
  auto rows = Rows(buf, kTCPRowWords, n);
  if (!rows) return std::nullopt;
  std::vector<TCPRow> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* r = rows->data() + i * 4 * kTCPRowWords;
    std::uint32_t state = Word(r);
    if (state == kListen) continue;
    // The ports at offsets 8 and 16 fill only the first two bytes of their words; the other two
    // are ignored.
    out.push_back(TCPRow{state, At(r + 4, r + 8), At(r + 12, r + 16), Word(r + 20)});
  }
  return out;
}

std::optional<std::vector<UDPRow>> DecodeUDPOwnerTable(std::span<const std::uint8_t> buf) {
  std::size_t n = 0;
  auto rows = Rows(buf, kUDPRowWords, n);
  if (!rows) return std::nullopt;
  std::vector<UDPRow> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* r = rows->data() + i * 4 * kUDPRowWords;
    out.push_back(UDPRow{At(r, r + 4), Word(r + 8), AddrPort()});
  }
  return out;
}

}  // namespace velmo::procnet
