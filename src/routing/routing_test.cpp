/*
 * Checks the comparisons of Path and the JSON form of Path and Metrics, in both directions.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "routing/metrics.h"
#include "routing/path.h"

namespace velmo::routing {
namespace {

TEST(Path, ValidEqualContains) {
  Path p{{"edge1", "core", "exit1"}, 3.5};
  EXPECT_TRUE(p.Valid());
  EXPECT_FALSE((Path{{"edge1"}, 0}).Valid());
  EXPECT_FALSE(Path{}.Valid());
  EXPECT_TRUE(p.Equal(Path{{"edge1", "core", "exit1"}, 99}));  // cost ignored
  EXPECT_FALSE(p.Equal(Path{{"exit1", "core", "edge1"}, 3.5}));
  EXPECT_FALSE(p.Equal(Path{{"edge1", "core"}, 3.5}));
  EXPECT_TRUE(p.Contains("core"));
  // Hops match as a whole; a prefix of one does not count.
  EXPECT_FALSE(p.Contains("cor"));
  EXPECT_FALSE(Path{}.Contains(""));
}

TEST(Metrics, JSON) {
  EXPECT_EQ(ToJSON(Metrics{}), R"({"rtt_ms":0,"jitter_ms":0,"loss_pct":0})");
  EXPECT_EQ(ToJSON(Metrics{2.3, 0.1, 100, 41.7}), R"({"rtt_ms":2.3,"jitter_ms":0.1,"loss_pct":100,"p95_ms":41.7})");
  // A null leaves the field at its default and an unknown key is skipped, whereas a string where a
  // number belongs fails the parse.
  auto m = FromJSON<Metrics>(R"({"rtt_ms":12,"p95_ms":null,"x":"y"})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(*m, (Metrics{12, 0, 0, 0}));
  EXPECT_FALSE(FromJSON<Metrics>(R"({"rtt_ms":"12"})"));

  // An empty hop list is written as null, not as [], and the key stays.
  EXPECT_EQ(ToJSON(Path{}), R"({"hops":null,"cost":0})");
  auto p = FromJSON<Path>(R"({"hops":["a","b"],"cost":1.25})");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Path{{"a", "b"}, 1.25}));
  EXPECT_FALSE(FromJSON<Path>(R"({"hops":"a"})"));
  EXPECT_FALSE(FromJSON<Path>(R"({"hops":[1]})"));
}

}  // namespace
}  // namespace velmo::routing
