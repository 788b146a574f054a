/*
 * Feeds the arrival accounting made-up times and compares the settled counts, then checks what
 * Stats derives from such counts. Times are passed in by hand, so limits such as 999 ms against
 * 1000 ms are exact.
 */
#include "antiloss/arrivals.h"

#include <gtest/gtest.h>

#include "antiloss/options.h"

namespace velmo::antiloss {
namespace {

using namespace std::chrono_literals;
using Mark = Arrivals::Mark;
using Counts = Arrivals::Counts;

MonoTime T(Duration d) { return MonoTime(std::chrono::hours(1)) + d; }

struct Arrival {
  Mark mark;
  bool relayed;
  Duration at;
};

TEST(Arrivals, SequencesOfOnePacket) {
  struct Case {
    const char* name;
    std::vector<Arrival> seq;
    Counts want;
  } cases[] = {
      {"original only", {{Mark::Clear, false, 0ms}}, {.singles = 1}},
      {"original then copy", {{Mark::Clear, false, 0ms}, {Mark::Set, false, 5ms}}, {.pairs = 1}},
      {"copy then original", {{Mark::Set, false, 0ms}, {Mark::Clear, false, 5ms}}, {.pairs = 1}},
      {"copy only", {{Mark::Set, false, 0ms}}, {.rescued = 1}},
      {"two copies", {{Mark::Set, false, 0ms}, {Mark::Set, true, 1ms}}, {.rescued = 1}},
      {"relay copy first, then original",
       {{Mark::Set, true, 0ms}, {Mark::Clear, false, 3ms}},
       {.pairs = 1, .relay_first = 1}},
      {"original, then relay copy", {{Mark::Clear, false, 0ms}, {Mark::Set, true, 3ms}}, {.pairs = 1}},
      {"relay copy only", {{Mark::Set, true, 0ms}}, {.rescued = 1, .relay_first = 1, .relay_only = 1}},
      {"relay then delayed copy, original lost",
       {{Mark::Set, true, 0ms}, {Mark::Set, false, 5ms}},
       {.rescued = 1, .relay_first = 1}},
      // Without a mark the second arrival is the copy, whichever it was.
      {"unmarked twice", {{Mark::None, false, 0ms}, {Mark::None, false, 5ms}}, {.pairs = 1}},
      {"unmarked once", {{Mark::None, false, 0ms}}, {.singles = 1}},
      {"unmarked through the relay only", {{Mark::None, true, 0ms}}, {.singles = 1, .relay_first = 1, .relay_only = 1}},
      // Past the settling second a copy is a packet of its own.
      {"copy after settling", {{Mark::Clear, false, 0ms}, {Mark::Set, false, 1000ms}}, {.rescued = 1, .singles = 1}},
      {"copy just before settling", {{Mark::Clear, false, 0ms}, {Mark::Set, false, 999ms}}, {.pairs = 1}},
  };
  for (const auto& c : cases) {
    Arrivals a;
    for (const auto& s : c.seq) {
      // Settling before each arrival decides the late cases: at 1000 ms the original is already
      // counted and its key erased, so the copy starts a new entry; at 999 ms the key is still
      // there and the two make a pair.
      a.Settle(T(s.at));
      a.Observe({1, 42}, s.mark, s.relayed, T(s.at));
    }
    a.Settle(T(10s));
    EXPECT_EQ(a.Settled(), c.want) << c.name;
    EXPECT_EQ(a.Pending(), 0u) << c.name;
  }
}

TEST(Arrivals, SettlesOneSecondAfterFirstArrivalInOrder) {
  Arrivals a;
  a.Observe({1, 1}, Mark::Clear, false, T(0ms));
  a.Observe({1, 2}, Mark::Clear, false, T(500ms));
  a.Settle(T(999ms));
  EXPECT_EQ(a.Settled().singles, 0u);
  // The first packet is exactly one second old and counts; the second has waited 500 ms, which
  // stops the walk.
  a.Settle(T(1000ms));
  EXPECT_EQ(a.Settled().singles, 1u);
  EXPECT_EQ(a.Pending(), 1u);
  // Keys are per receiver index too.
  a.Observe({2, 2}, Mark::Set, false, T(1100ms));
  // {1, 2} was still pending when {2, 2} came, so keys compared by their second number alone would
  // have given a pair here.
  a.Settle(T(3s));
  EXPECT_EQ(a.Settled(), (Counts{.rescued = 1, .singles = 2}));
}

TEST(Arrivals, SettlesEarlyWhenTooManyPendAndCompacts) {
  Arrivals a;
  const std::size_t n = Arrivals::kMaxPending + 10;
  for (std::size_t i = 0; i < n; ++i) a.Observe({1, i}, Mark::Clear, false, T(0ms));
  // Nothing is due after 1 ms; the limit alone settles the 10 oldest and stops at exactly
  // kMaxPending.
  a.Settle(T(1ms));
  EXPECT_EQ(a.Pending(), Arrivals::kMaxPending);
  EXPECT_EQ(a.Settled().singles, 10u);

  // Settling most of them leaves a short order once the front is dropped.
  a.Settle(T(2s));
  EXPECT_EQ(a.Settled().singles, n);
  EXPECT_EQ(a.OrderSize(), 0u);
  for (std::size_t i = 0; i < 5000; ++i) a.Observe({2, i}, Mark::Clear, false, T(2s + Duration(i)));
  // Entry i falls due at 3 s plus i ticks, so entries 0 to 4500 settle and 499 stay.
  a.Settle(T(3s) + Duration(4500));
  EXPECT_EQ(a.Pending(), 499u);
  EXPECT_EQ(a.OrderSize(), 499u);
}

// In these rows the peer counts as sending copies once pairs are a quarter of all packets, rescued
// ones included: 24 of 100 is too few, 1 of 4 is enough. Saved is then the rescued count,
// otherwise 0.
TEST(Stats, PeerCopiesAndSaved) {
  struct Case {
    std::uint64_t pairs, rescued, singles;
    bool peer;
    std::uint64_t saved;
  } cases[] = {
      {0, 0, 0, false, 0}, {25, 0, 75, true, 0}, {24, 0, 76, false, 0}, {24, 5, 71, false, 0},
      {25, 5, 70, true, 5}, {0, 3, 0, false, 0}, {1, 3, 0, true, 3},
  };
  for (const auto& c : cases) {
    Stats s{.Pairs = c.pairs, .Rescued = c.rescued, .Singles = c.singles};
    EXPECT_EQ(s.PeerCopies(), c.peer) << c.pairs << "/" << c.rescued << "/" << c.singles;
    EXPECT_EQ(s.Saved(), c.saved) << c.pairs << "/" << c.rescued << "/" << c.singles;
  }
}

}  // namespace
}  // namespace velmo::antiloss
