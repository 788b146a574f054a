#include "base/errno_linux.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmo {
namespace {

TEST(FileError, KindAndTextOfTheErrno) {
  const std::pair<int, Errc> cases[] = {
      {ENOENT, Errc::NotFound}, {EACCES, Errc::Permission}, {EPERM, Errc::Permission},
      {EIO, Errc::IO},          {ENOSPC, Errc::IO},         {ENOTDIR, Errc::IO},
  };
  for (auto [err, kind] : cases) {
    SCOPED_TRACE(err);
    EXPECT_EQ(FileErrc(err), kind);
    Error e = FileError("open /x", err);
    EXPECT_EQ(e.Code(), kind);
    EXPECT_EQ(e.Text(), std::string("open /x: ") + std::strerror(err));
  }
}

}  // namespace
}  // namespace velmo
