/*
 * Cuts UDP datagrams into fragments, feeds them to Reassembly in chosen orders and compares the
 * result with the original bytes. Feed parses each fragment first, since Add relies on the parsed
 * header. A fake clock moves only when told to, so the time limits are tested without waiting.
 */
#include "split/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "split/testpackets.h"

namespace velmo::split {
namespace {

using testpkt::V4;

const std::uint32_t kProg = V4(10, 7, 0, 2), kDest = V4(93, 184, 216, 34);

// The fragments of p with at most piece payload bytes each (a multiple of 8).
std::vector<std::vector<std::uint8_t>> Fragments(const std::vector<std::uint8_t>& p, std::size_t piece) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t hlen = std::size_t{p[0] & 0x0fu} * 4;
  for (std::size_t off = 0; hlen + off < p.size(); off += piece) {
    std::size_t n = std::min(piece, p.size() - hlen - off);
    std::vector<std::uint8_t> f(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(hlen));
    f.insert(f.end(), p.begin() + static_cast<std::ptrdiff_t>(hlen + off),
             p.begin() + static_cast<std::ptrdiff_t>(hlen + off + n));
    Put16(&f[2], static_cast<std::uint16_t>(f.size()));
    bool more = hlen + off + n < p.size();
    // The offset is stored in units of 8 bytes: the second piece of 1400 starts at 1400 / 8 = 175,
    // so with more set the field is 0x20af.
    Put16(&f[6], static_cast<std::uint16_t>((more ? 0x2000 : 0) | off / 8));
    Put16(&f[10], 0);
    Put16(&f[10], Checksum(std::span(f.data(), hlen)));
    out.push_back(std::move(f));
  }
  return out;
}

// A UDP datagram of n payload bytes whose bytes differ by place.
std::vector<std::uint8_t> Datagram(std::size_t n, std::uint16_t id) {
  auto p = testpkt::UDP(kProg, 5000, kDest, 3478, n, {.id = id});
  // Starts after the 28 header bytes. The pattern repeats only every 256 bytes, so a piece of 1400
  // put in the wrong place shows.
  for (std::size_t i = 28; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 13);
  return p;
}

struct Fed {
  bool done = false;
  std::vector<std::uint8_t> whole;
};

Fed Feed(Reassembly& r, const std::vector<std::uint8_t>& f) {
  IPHdr h;
  EXPECT_TRUE(ParseIPv4(f, h));
  Fed out;
  out.done = r.Add(f, h, out.whole);
  return out;
}

TEST(Reassembly, JoinsFragmentsInAnyOrderIntoTheDatagram) {
  FakeClock clock;
  Reassembly r(clock);
  struct Case {
    const char* name;
    std::size_t size, piece;
    std::vector<std::size_t> order;
  } cases[] = {
      {"3,000 bytes over MTU 1420, in order", 3000, 1400, {0, 1, 2}},
      {"last first", 3000, 1400, {2, 1, 0}},
      {"the first last", 3000, 1400, {1, 2, 0}},
      {"a repeated fragment", 3000, 1400, {0, 1, 1, 2}},
      {"the largest datagram", 65507, 1400, {}},
  };
  std::uint16_t id = 1;
  for (const auto& c : cases) {
    auto p = Datagram(c.size, id++);
    auto frags = Fragments(p, c.piece);
    std::vector<std::size_t> order = c.order;
    if (order.empty())
      for (std::size_t i = 0; i < frags.size(); ++i) order.push_back(i);
    Fed got;
    for (std::size_t i = 0; i < order.size(); ++i) {
      got = Feed(r, frags[order[i]]);
      // Only the last fragment fed may complete the datagram. For 3000 bytes the pieces are 1400,
      // 1400 and 208, as the UDP header adds 8.
      ASSERT_EQ(got.done, i + 1 == order.size()) << c.name << " at " << i;
    }
    EXPECT_EQ(got.whole, p) << c.name;
    EXPECT_EQ(Checksum(std::span(got.whole.data(), 20)), 0) << c.name;
    EXPECT_EQ(r.Size(), 0u) << c.name;
  }
}

TEST(Reassembly, IsBounded) {
  FakeClock clock;
  Reassembly r(clock);
  // Given up 30 s after the first fragment.
  auto frags = Fragments(Datagram(3000, 7), 1400);
  Feed(r, frags[0]);
  // Exactly kIdle, which already counts as too old. The next fragment therefore opens a new entry,
  // which never gets a header.
  clock.Advance(std::chrono::seconds(30));
  Feed(r, frags[1]);
  EXPECT_FALSE(Feed(r, frags[2]).done) << "the first fragment was given up";

  // At most so many datagrams at once: a new one drops the oldest.
  Reassembly q(clock);
  std::vector<std::vector<std::vector<std::uint8_t>>> many;
  // Runs 65 times for a limit of 64, so the last round pushes out the first datagram.
  for (std::size_t i = 0; i <= Reassembly::kMaxDatagrams; ++i) {
    many.push_back(Fragments(Datagram(100, static_cast<std::uint16_t>(100 + i)), 64));
    Feed(q, many.back()[0]);
    // Gives each entry its own age, so which one is oldest is not in doubt.
    clock.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(q.Size(), Reassembly::kMaxDatagrams);
  EXPECT_TRUE(Feed(q, many[1][1]).done);
  // Its second fragment starts a fresh entry with no header to complete it.
  EXPECT_FALSE(Feed(q, many[0][1]).done) << "the oldest was dropped";

  // A datagram beyond the largest IPv4 packet, or in too many pieces.
  Reassembly s(clock);
  auto last = Fragments(Datagram(3000, 9), 1400)[2];
  // 8191 is the largest offset the field can hold; 65528 + 208 bytes end far beyond the limit of
  // 65515.
  Put16(&last[6], static_cast<std::uint16_t>(65528 / 8));
  IPHdr h;
  ASSERT_TRUE(ParseIPv4(last, h));
  std::vector<std::uint8_t> whole;
  EXPECT_FALSE(s.Add(last, h, whole));
  EXPECT_EQ(s.Size(), 0u);
  // 1024 bytes and the UDP header make 1032, or 129 pieces of 8. The one that would complete the
  // datagram is the one that exceeds the limit.
  auto tiny = Fragments(Datagram(8 * Reassembly::kMaxPieces, 10), 8);  // one piece too many
  bool done = false;
  for (const auto& f : tiny) done = Feed(s, f).done;
  EXPECT_FALSE(done);
  EXPECT_EQ(s.Size(), 0u);
}

}  // namespace
}  // namespace velmo::split
