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

  // A count larger than the rows present, and buffers too short for a count.
  for (std::size_t cut : {b.size() - 1, std::size_t(4 + 24), std::size_t(3), std::size_t(0)})
    EXPECT_FALSE(DecodeTCPOwnerTable(std::span(b).first(cut))) << cut;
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
  EXPECT_FALSE(DecodeUDPOwnerTable(b));
}

}  // namespace
}  // namespace velmo::procnet
