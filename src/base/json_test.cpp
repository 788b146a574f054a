#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/jsonx.h"

// Not in an anonymous namespace: VELMO_JSON defines functions for the type
// that this test does not all call.
namespace velmo::jsontest {

struct Envelope {
  std::string Name;
  RawJSON Data;
};

template <class IO>
void Visit(IO& io, Envelope& r) {
  io("name", r.Name);
  io("data", r.Data);
}

}  // namespace velmo::jsontest

VELMO_JSON(velmo::jsontest::Envelope)

namespace velmo {
namespace {

using jsontest::Envelope;

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JSON, NestingIsBounded) {
  // The envelope itself is one level, so a raw field may nest one less.
  auto ok = FromJSON<Envelope>(Cat(R"({"name":"a","data":)", Nested(json::kMaxDepth - 1), "}"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Data.text, Nested(json::kMaxDepth - 1));

  for (int depth : {json::kMaxDepth, 100000}) {
    auto r = FromJSON<Envelope>(Cat(R"({"name":"a","data":)", Nested(depth), "}"));
    ASSERT_FALSE(r.has_value()) << depth;
    EXPECT_EQ(r.error().Code(), Errc::Invalid);
    EXPECT_NE(r.error().Text().find("nested deeper"), std::string::npos) << r.error().Text();
  }
  // Unclosed brackets are as deep as closed ones.
  EXPECT_FALSE(FromJSON<Envelope>(std::string(100000, '[')).has_value());

  // Brackets inside strings, escaped quotes included, are text.
  std::string text = Cat(R"({"name":"\")", std::string(100000, '['), R"(","data":[1]})");
  auto s = FromJSON<Envelope>(text);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Name.size(), 100001u);
  EXPECT_EQ(s->Data.text, "[1]");

  // A raw value too deep to print goes out as null, as a malformed one does.
  EXPECT_EQ(ToJSON(Envelope{"b", RawJSON{Nested(100000)}}), R"({"name":"b","data":null})");
}

}  // namespace
}  // namespace velmo
