#include "shell/wire.h"

#include <gtest/gtest.h>

namespace velmo::shell {
namespace {

TEST(Wire, AMessageComesBackAsItWent) {
  Msg m{.t = "picture", .str = {{"body", std::string("a\0\xff\"b", 5)}}, .num = {{"id", -7}, {"status", 200}}};
  m.list = {"Version", ""};
  m.pairs = {{"Cache-Control", "max-age=60"}};
  const std::string body = Encode(m);
  auto back = Decode(body);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->t, "picture");
  EXPECT_EQ(back->num, m.num);
  EXPECT_EQ(back->list, m.list);
  EXPECT_EQ(back->pairs, m.pairs);
  // Bytes that are not UTF-8 are replaced, never a failure to send.
  ASSERT_TRUE(back->Str("body"));
  EXPECT_TRUE(back->Str("body")->starts_with(std::string("a\0", 2)));
  EXPECT_FALSE(back->Str("name"));

  const std::string frame = Frame(body);
  auto n = BodyLength(frame.substr(0, kFrameHeader));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, body.size());
  EXPECT_EQ(frame.substr(kFrameHeader), body);
}

TEST(Wire, WhatIsNotOfTheFormIsRefused) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& body : {std::string(""), std::string("[]"), std::string("{\"t\":1}"), std::string("{}"),
                                  std::string("{\"t\":\"call\",\"id\":1.5}"), std::string("{\"t\":\"call\",\"x\":{}}"),
                                  std::string("{\"t\":\"call\",\"list\":[1]}"), std::string("{\"t\":\"call\",\"pairs\":[[\"a\"]]}"),
                                  std::string("{\"t\":\"call\",\"x\":true}"), std::string("{\"t\":\"call\""),
                                  "{\"t\":\"call\",\"x\":" + deep + "}"}) {
    auto m = Decode(body);
    EXPECT_FALSE(m) << body.substr(0, 60);
    if (!m) {
      EXPECT_EQ(m.error().Code(), Errc::Invalid);
    }
  }
  // A header past the bound, or cut short, is refused before any body is read.
  for (const std::string& header : {std::string("\x01\x00\x00\x01", 4), std::string("\xff\xff\xff\xff"), std::string("\0\0", 2)})
    EXPECT_FALSE(BodyLength(header));
  EXPECT_TRUE(BodyLength(Frame(std::string(100, 'x')).substr(0, kFrameHeader), 100));
  EXPECT_FALSE(BodyLength(Frame(std::string(101, 'x')).substr(0, kFrameHeader), 100));
}

}  // namespace
}  // namespace velmo::shell
