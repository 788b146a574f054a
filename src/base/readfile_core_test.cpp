#include "base/readfile_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace velmo {
namespace {

// A file in memory read at most step bytes a call; content may be shorter
// than the size the caller was told, as a file cut while it is read is.
struct MemFile {
  std::string content;
  std::size_t step = 1 << 20;
  int calls = 0;
  ReadAtFn Reader() {
    return [this](char* buf, std::size_t n, std::uint64_t pos) -> Result<std::size_t> {
      ++calls;
      if (pos >= content.size()) return std::size_t{0};
      std::size_t k = std::min({n, step, content.size() - static_cast<std::size_t>(pos)});
      std::memcpy(buf, content.data() + pos, k);
      return k;
    };
  }
};

TEST(ReadOpenFile, TakesTheAskedPartOfTheFile) {
  struct Case {
    const char* name;
    std::size_t limit;
    OverLimit over;
    std::uint64_t offset;
    std::size_t step;
    Result<std::string> want;
  };
  const Result<std::string> tooLarge = Fail(Errc::Invalid, "");
  const Case cases[] = {
      {"whole", 10, OverLimit::Refuse, 0, 1 << 20, std::string("0123456789")},
      {"in small reads", 10, OverLimit::Refuse, 0, 3, std::string("0123456789")},
      {"from an offset", 10, OverLimit::Refuse, 4, 3, std::string("456789")},
      {"offset at the end", 10, OverLimit::Refuse, 10, 3, std::string()},
      {"offset past the end", 10, OverLimit::Refuse, 99, 3, std::string()},
      {"larger than the limit", 9, OverLimit::Refuse, 0, 3, tooLarge},
      {"the rest within the limit", 6, OverLimit::Refuse, 4, 3, std::string("456789")},
      {"the head of a larger one", 4, OverLimit::Head, 0, 3, std::string("0123")},
      {"the head from an offset", 4, OverLimit::Head, 5, 3, std::string("5678")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemFile f{"0123456789", c.step};
    std::uint64_t size = 0;
    ReadOptions opt{.limit = c.limit, .over = c.over, .offset = c.offset, .size = &size};
    auto got = ReadOpenFile("f", 10, opt, f.Reader());
    EXPECT_EQ(size, 10u);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Code(), Errc::Invalid);
      EXPECT_EQ(f.calls, 0);  // refused before anything is read
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ReadOpenFile, AFileCutWhileReadGivesWhatIsThereAndAFailedReadFails) {
  MemFile cut{"0123", 3};
  auto got = ReadOpenFile("f", 10, {}, cut.Reader());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "0123");

  auto failed = ReadOpenFile("f", 10, {}, [](char*, std::size_t, std::uint64_t) -> Result<std::size_t> {
    return Fail(Errc::IO, "read f: broken");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Code(), Errc::IO);
}

}  // namespace
}  // namespace velmo
