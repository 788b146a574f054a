#include "base/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmo {
namespace {

// localhost comes from the hosts table: no query leaves the machine.
TEST(Lookup, LocalhostAndACancelledLookup) {
  auto r = LookupHost(*Context::Background(), "localhost", std::chrono::seconds(5));
  ASSERT_TRUE(r) << r.error().Text();
  bool loop = std::any_of(r->begin(), r->end(), [](const IPAddr& a) { return a.IsLoopback(); });
  EXPECT_TRUE(loop);
  for (std::size_t i = 0; i < r->size(); ++i)
    for (std::size_t j = i + 1; j < r->size(); ++j) EXPECT_NE((*r)[i], (*r)[j]);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto c = LookupHost(*ctx, "localhost", std::chrono::seconds(5));
  // The look-up may win the race; when it does not, the context says why.
  if (!c) {
    EXPECT_EQ(c.error().Code(), Errc::Cancelled);
  }
}

}  // namespace
}  // namespace velmo
