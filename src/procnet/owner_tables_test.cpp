#include "procnet/owner_tables.h"

#include <gtest/gtest.h>

namespace velmo::procnet {
namespace {

AddrPort AP(std::string_view s) { return AddrPort::Parse(s).value(); }

// Little-endian words, as the table holds them.
void PutWord(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// An address word and a port word, both in network order in memory.
void PutEnd(std::vector<std::uint8_t>& b, std::uint8_t a, std::uint8_t c, std::uint8_t d, std::uint8_t e,
            std::uint16_t port) {
  b.insert(b.end(), {a, c, d, e});
  b.insert(b.end(), {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0xaa, 0xbb});
}

TEST(OwnerTables, TCPRowsWithoutListeners) {
  std::vector<std::uint8_t> b;
  PutWord(b, 3);
  PutWord(b, kEstablished);
  PutEnd(b, 10, 0, 0, 2, 50000);
  PutEnd(b, 192, 0, 2, 7, 443);
  PutWord(b, 4242);
  PutWord(b, kListen);
  PutEnd(b, 0, 0, 0, 0, 7000);
  PutEnd(b, 0, 0, 0, 0, 0);
  PutWord(b, 1);
  PutWord(b, kTimeWait);
  PutEnd(b, 127, 0, 0, 1, 41001);
  PutEnd(b, 127, 0, 0, 1, 7000);
  PutWord(b, 0);
  auto rows = DecodeTCPOwnerTable(b);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (TCPRow{kEstablished, AP("10.0.0.2:50000"), AP("192.0.2.7:443"), 4242}));
  EXPECT_EQ((*rows)[1], (TCPRow{kTimeWait, AP("127.0.0.1:41001"), AP("127.0.0.1:7000"), 0}));

  // A count larger than the rows present reads the rows there; a buffer too
  // short for a count gives none.
  const struct {
    std::size_t cut;
    std::optional<std::size_t> rows;
  } cuts[] = {{b.size() - 1, 1}, {4 + 24, 1}, {4 + 23, 0}, {3, std::nullopt}, {0, std::nullopt}};
  for (const auto& c : cuts) {
    auto got = DecodeTCPOwnerTable(std::span(b).first(c.cut));
    ASSERT_EQ(got.has_value(), c.rows.has_value()) << c.cut;
    if (got) {
      EXPECT_EQ(got->size(), *c.rows) << c.cut;
    }
  }
  std::vector<std::uint8_t> empty;
  PutWord(empty, 0);
  EXPECT_EQ(DecodeTCPOwnerTable(empty), std::vector<TCPRow>{});
}

TEST(OwnerTables, UDPRows) {
  std::vector<std::uint8_t> b;
  PutWord(b, 2);
  PutEnd(b, 0, 0, 0, 0, 5000);
  PutWord(b, 77);
  PutEnd(b, 127, 0, 0, 1, 65535);
  PutWord(b, 78);
  auto rows = DecodeUDPOwnerTable(b);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<UDPRow>{{AP("0.0.0.0:5000"), 77, {}}, {AP("127.0.0.1:65535"), 78, {}}}));
  b.pop_back();
  rows = DecodeUDPOwnerTable(b);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<UDPRow>{{AP("0.0.0.0:5000"), 77, {}}}));
}

// The buffer starts at 64 KiB and grows by what the system asks for plus
// 16 KiB; a failure or four short buffers give nothing.
TEST(OwnerTables, ReadGrowsTheBufferByTheSizeAskedForAndSome) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> need;  // the table's size at each call
    std::uint32_t fail = 0;           // answered instead of success, when set
    std::vector<std::uint32_t> sizes; // the buffer sizes passed
    bool read;
  } cases[] = {
      {"fits at once", {1000}, 0, {65536}, true},
      {"grows once", {100000, 100000}, 0, {65536, 116384}, true},
      {"grows while read", {100000, 120000, 120000}, 0, {65536, 116384, 136384}, true},
      {"never fits", {1u << 20, 2u << 20, 3u << 20, 4u << 20}, 0, {65536, (1u << 20) + 16384, (2u << 20) + 16384, (3u << 20) + 16384}, false},
      {"fails", {1000}, 87, {65536}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> sizes;
    auto got = ReadOwnerTable([&](void* buf, std::uint32_t* size) -> std::uint32_t {
      EXPECT_NE(buf, nullptr);
      std::uint32_t need = c.need[std::min(sizes.size(), c.need.size() - 1)];
      sizes.push_back(*size);
      if (*size < need) {
        *size = need;
        return 122;
      }
      return c.fail;
    });
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(!got.empty(), c.read) << c.name;
  }
}

}  // namespace
}  // namespace velmo::procnet
