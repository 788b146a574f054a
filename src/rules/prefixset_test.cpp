#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <random>

#include "base/strings.h"
#include "rules/prefixset.h"

namespace velmo::rules {
namespace {

std::vector<Prefix> P(std::initializer_list<const char*> texts) {
  std::vector<Prefix> out;
  for (auto t : texts) {
    auto p = Prefix::Parse(t);
    EXPECT_TRUE(p) << t;
    if (p) out.push_back(*p);
  }
  return out;
}

std::string Show(const std::vector<Prefix>& list) {
  std::string out;
  for (const auto& p : list) out += Cat(out.empty() ? "" : " ", p);
  return out;
}

TEST(Aggregate, NormalForm) {
  struct Case {
    std::vector<Prefix> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {P({"10.0.0.0/25", "10.0.0.128/25", "10.0.1.0/24"}), "10.0.0.0/23"},
      {P({"10.0.0.1/24"}), "10.0.0.0/24"},
      {P({"::ffff:10.0.0.0/104"}), "10.0.0.0/8"},
      {P({"::ffff:10.0.0.0/80"}), ""},  // no IPv4 form
      {P({"::ffff:1.2.3.4/128", "1.2.3.5/32"}), "1.2.3.4/31"},
      {P({"10.0.0.0/8", "10.1.0.0/16"}), "10.0.0.0/8"},
      {P({"10.1.0.0/16", "10.0.0.0/8"}), "10.0.0.0/8"},
      {P({"10.0.0.0/24", "10.0.0.0/24"}), "10.0.0.0/24"},
      // merges cascade back through the earlier entries
      {P({"10.0.0.0/24", "10.0.1.0/25", "10.0.1.192/26", "10.0.1.128/26"}), "10.0.0.0/23"},
      // neighbours that are not siblings stay apart
      {P({"10.0.1.0/24", "10.0.2.0/24"}), "10.0.1.0/24 10.0.2.0/24"},
      {P({"0.0.0.0/1", "128.0.0.0/1"}), "0.0.0.0/0"},
      {P({"2001:db8::/33", "10.0.0.0/8", "2001:db8:8000::/33", "::/0", "0.0.0.0/0"}), "0.0.0.0/0 ::/0"},
      {P({"2001:db8::1/64", "9.0.0.0/8", "2001:db8::/48"}), "9.0.0.0/8 2001:db8::/48"},
      {{Prefix()}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Aggregate(c.in)), c.want) << Show(c.in);
}

TEST(Subtract, Cases) {
  struct Case {
    std::vector<Prefix> a, b;
    std::string want;
  } cases[] = {
      {P({"10.0.0.0/24"}), P({"10.0.0.5/32"}),
       "10.0.0.0/30 10.0.0.4/32 10.0.0.6/31 10.0.0.8/29 10.0.0.16/28 10.0.0.32/27 10.0.0.64/26 10.0.0.128/25"},
      {P({"10.0.0.0/24"}), P({"10.0.0.0/8"}), ""},
      {P({"10.0.0.0/24"}), P({"192.168.0.0/16"}), "10.0.0.0/24"},
      {P({"10.0.0.7/24", "10.0.0.0/25"}), {}, "10.0.0.0/24"},
      {P({"2001:db8::/32"}), P({"2001:db8::/33"}), "2001:db8:8000::/33"},
      // b is taken as it stands: host bits in b still mean their prefix
      {P({"10.0.0.0/24"}), P({"10.0.0.200/25"}), "10.0.0.0/25"},
      // other family and mapped entries of b remove nothing from IPv4
      {P({"10.0.0.0/24"}), P({"::/0", "::ffff:10.0.0.0/120"}), "10.0.0.0/24"},
      {P({"::ffff:10.0.0.0/120", "::/0"}), P({"0.0.0.0/0"}), "::/0"},
      {P({"10.0.0.0/24", "2001:db8::/126"}), P({"10.0.0.0/25", "2001:db8::2/127"}), "10.0.0.128/25 2001:db8::/127"},
      // several holes in one prefix, and a hole that is a/b itself
      {P({"10.0.0.0/29"}), P({"10.0.0.1/32", "10.0.0.6/32"}), "10.0.0.0/32 10.0.0.2/31 10.0.0.4/31 10.0.0.7/32"},
      {P({"10.0.0.0/24", "10.0.2.0/24"}), P({"10.0.2.0/24"}), "10.0.0.0/24"},
      {{}, P({"10.0.0.0/8"}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(Subtract(c.a, c.b)), c.want) << Show(c.a) << " less " << Show(c.b);
}

TEST(Subtract, WholeSpaceLessOneAddress) {
  struct Case {
    const char* all;
    const char* hole;
    std::size_t count;
  } cases[] = {{"0.0.0.0/0", "1.2.3.4/32", 32}, {"::/0", "2001:db8::1/128", 128}};
  for (const auto& c : cases) {
    auto all = *Prefix::Parse(c.all);
    auto hole = *Prefix::Parse(c.hole);
    auto got = Subtract({all}, {hole});
    ASSERT_EQ(got.size(), c.count) << c.all;
    // every piece is one sibling of the path down to the hole
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_FALSE(got[i].Contains(hole.Addr())) << got[i].ToString();
      EXPECT_TRUE(got[i].Overlaps(Prefix(hole.Addr(), got[i].Bits() - 1))) << got[i].ToString();
    }
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(Show(Aggregate(got)), Show(got));
    auto back = got;
    back.push_back(hole);
    EXPECT_EQ(Show(Aggregate(back)), c.all);
  }
}

// Cutting an IPv6 prefix inside the IPv4-mapped range must never give IPv4
// prefixes that a did not hold: the pieces in that range are left out.
TEST(Subtract, IPv6CutInMappedRange) {
  const Prefix mapped = *Prefix::Parse("::ffff:0:0/96");
  struct Case {
    const char* a;
    const char* b;
    std::size_t count;
  } cases[] = {
      {"::/0", "::ffff:1.2.3.4/128", 96},
      {"::/0", "::fffe:0:0/96", 95},
      {"::/64", "::ffff:0:0/97", 32},
      {"::/0", "2001:db8::/32", 32},  // the piece holding the mapped range stays whole
  };
  for (const auto& c : cases) {
    auto a = *Prefix::Parse(c.a);
    auto hole = *Prefix::Parse(c.b);
    auto got = Subtract({a}, {hole});
    EXPECT_EQ(got.size(), c.count) << c.a << " less " << c.b;
    for (const auto& p : got) {
      EXPECT_TRUE(p.Addr().Is6() && !p.Addr().Is4In6()) << p.ToString();
      EXPECT_TRUE(a.Contains(p.Addr()) && !p.Overlaps(hole)) << p.ToString();
    }
    EXPECT_EQ(Show(Aggregate(got)), Show(got));
  }
  auto whole = Subtract(P({"::/0"}), P({"2001:db8::/32"}));
  EXPECT_TRUE(std::any_of(whole.begin(), whole.end(), [&](const Prefix& p) { return p.Overlaps(mapped); }));
}

TEST(LastAddr, Cases) {
  struct Case {
    Prefix in;
    std::string want;
  } cases[] = {
      {*Prefix::Parse("10.0.0.0/24"), "10.0.0.255"},
      {*Prefix::Parse("10.0.0.5/24"), "10.0.0.255"},
      {*Prefix::Parse("1.2.3.4/32"), "1.2.3.4"},
      {*Prefix::Parse("0.0.0.0/0"), "255.255.255.255"},
      {*Prefix::Parse("2001:db8::/32"), "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
      {*Prefix::Parse("::/0"), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {*Prefix::Parse("::ffff:10.0.0.0/104"), "::ffff:10.255.255.255"},
      {Prefix(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastAddr(c.in).ToString(), c.want) << c.in.ToString();
  EXPECT_FALSE(lastAddr(Prefix()).IsValid());
}

// ---- properties over random sets ----

// The addresses a raw list covers, as Aggregate reads it: an entry with a
// mapped address stands for IPv4 addresses only (when it is /96 or longer).
bool coveredByA(const std::vector<Prefix>& list, const IPAddr& x) {
  for (const auto& p : list) {
    if (!p.IsValid()) continue;
    if (p.Addr().Is4In6()) {
      if (x.Is4() && p.Bits() >= 96 && p.Contains(x.Map())) return true;
    } else if (p.Contains(x)) {
      return true;
    }
  }
  return false;
}

bool coveredByB(const std::vector<Prefix>& list, const IPAddr& x) {
  for (const auto& p : list)
    if (p.Contains(x)) return true;
  return false;
}

void ExpectNormal(const std::vector<Prefix>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Prefix& p = list[i];
    ASSERT_TRUE(p.IsValid());
    EXPECT_FALSE(p.Addr().Is4In6()) << p.ToString();
    EXPECT_EQ(p, p.Masked());
    if (i == 0) continue;
    const Prefix& q = list[i - 1];
    EXPECT_LT(q, p);
    // sorted and not overlapping, so the previous one ends before p starts
    EXPECT_FALSE(q.Overlaps(p)) << q.ToString() << " " << p.ToString();
    if (q.Bits() == p.Bits() && p.Bits() > 0 && q.Addr().Is4() == p.Addr().Is4()) {
      EXPECT_NE(Prefix(q.Addr(), q.Bits() - 1).Masked(), Prefix(p.Addr(), p.Bits() - 1).Masked())
          << "siblings " << q.ToString() << " " << p.ToString();
    }
  }
}

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  std::uint64_t U(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }

  // Addresses cluster in a few small windows so that prefixes meet often.
  IPAddr Addr4() {
    static const std::uint32_t base[] = {0x0A000000, 0x0A000100, 0xC0A80000, 0x00000000, 0xFFFFFF00};
    std::uint32_t v = base[U(5)] + static_cast<std::uint32_t>(U(512));
    if (U(8) == 0) v = static_cast<std::uint32_t>(rng());
    return IPAddr::V4(v);
  }
  IPAddr Addr6() {
    std::array<std::uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
    if (U(4) == 0) b = {};
    b[14] = static_cast<std::uint8_t>(U(2));
    b[15] = static_cast<std::uint8_t>(U(256));
    if (U(8) == 0)
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return IPAddr::V6(b);
  }
  Prefix Any() {
    switch (U(10)) {
      case 0: {  // mapped, sometimes too short for an IPv4 form
        return Prefix(Addr4().Map(), static_cast<int>(U(8) == 0 ? 80 + U(16) : 96 + 12 + U(21)));
      }
      case 1:
      case 2: {
        int bits = static_cast<int>(U(4) == 0 ? U(129) : 104 + U(25));
        return Prefix(Addr6(), bits);
      }
      default: {
        int bits = static_cast<int>(U(6) == 0 ? U(33) : 20 + U(13));
        Prefix p(Addr4(), bits);
        return U(3) == 0 ? p : p.Masked();  // host bits now and then
      }
    }
  }
  std::vector<Prefix> List(std::size_t max) {
    std::vector<Prefix> out(U(max + 1));
    for (auto& p : out) p = Any();
    return out;
  }
};

// First and last addresses of every prefix and the addresses just outside.
std::vector<IPAddr> Boundaries(const std::vector<std::vector<Prefix>>& lists) {
  std::vector<IPAddr> out;
  auto add = [&](IPAddr a) {
    if (!a.IsValid()) return;
    out.push_back(a);
    if (a.Is4In6()) out.push_back(a.Unmap());
  };
  for (const auto& list : lists)
    for (const auto& p : list) {
      IPAddr first = p.Masked().Addr(), last = lastAddr(p);
      add(first);
      add(last);
      add(first.Prev());
      add(last.Next());
    }
  return out;
}

TEST(PrefixSetProperty, SubtractAndAggregateKeepTheAddressSets) {
  Gen g(20240611);
  for (int round = 0; round < 400; ++round) {
    auto a = g.List(12), b = g.List(12);
    auto diff = Subtract(a, b);
    auto agg = Aggregate(a);
    SCOPED_TRACE(Cat("round ", round, ": a=", Show(a), " b=", Show(b)));
    ExpectNormal(diff);
    ExpectNormal(agg);
    EXPECT_EQ(Show(Aggregate(agg)), Show(agg));
    EXPECT_EQ(Show(Subtract(agg, {})), Show(agg));

    auto probes = Boundaries({a, b, diff, agg});
    for (int i = 0; i < 200; ++i) probes.push_back(g.U(3) ? g.Addr4() : g.Addr6());
    for (const auto& x : probes) {
      bool inA = coveredByA(a, x);
      ASSERT_EQ(coveredByB(agg, x), inA) << "aggregate at " << x.ToString() << ": " << Show(agg);
      bool want = inA && !coveredByB(b, x), got = coveredByB(diff, x);
      // IPv6 addresses in the mapped range may be left out, never added
      if (x.Is4In6() && want && !got) continue;
      ASSERT_EQ(got, want) << "difference at " << x.ToString() << ": " << Show(diff);
    }
  }
}

// Within one /24 the unique minimal cover of a set of addresses is known by
// brute force: a block that is full is one prefix, an empty one is nothing,
// any other block splits. Both functions must give exactly that cover.
void Cover(const std::bitset<256>& set, unsigned start, int bits, std::vector<Prefix>& out) {
  unsigned size = 1u << (32 - bits);
  unsigned n = 0;
  for (unsigned i = start; i < start + size; ++i) n += set[i];
  if (n == 0) return;
  if (n == size) {
    out.push_back(Prefix(IPAddr::V4(0x0A000000u + start), bits));
    return;
  }
  Cover(set, start, bits + 1, out);
  Cover(set, start + size / 2, bits + 1, out);
}

TEST(PrefixSetProperty, MinimalCoverWithinOneBlock) {
  Gen g(7);
  auto fill = [&](std::bitset<256>& set, const std::vector<Prefix>& list) {
    for (const auto& p : list) {
      unsigned first = p.Masked().Addr().As4() - 0x0A000000u, last = lastAddr(p).As4() - 0x0A000000u;
      for (unsigned i = first; i <= last; ++i) set.set(i);
    }
  };
  auto list = [&] {
    std::vector<Prefix> out(g.U(10));
    for (auto& p : out) p = Prefix(IPAddr::V4(0x0A000000u + static_cast<std::uint32_t>(g.U(256))), 24 + static_cast<int>(g.U(9)));
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    auto a = list(), b = list();
    std::bitset<256> sa, sb;
    fill(sa, a);
    fill(sb, b);
    std::vector<Prefix> wantAgg, wantDiff;
    Cover(sa, 0, 24, wantAgg);
    Cover(sa & ~sb, 0, 24, wantDiff);
    EXPECT_EQ(Show(Aggregate(a)), Show(wantAgg)) << Show(a);
    EXPECT_EQ(Show(Subtract(a, b)), Show(wantDiff)) << Show(a) << " less " << Show(b);
  }
}

}  // namespace
}  // namespace velmo::rules
