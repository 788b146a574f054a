#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_linux.h"
#include "base/fd_linux.h"
#include "base/readfile.h"
#include "base/readfile_core.h"
#include "base/strings.h"

namespace velmo {

namespace {

Error openError(std::string_view path, int err) {
  // A folder on the way that is not one hides the file; a link refused by
  // noFollow is not a regular file.
  Errc code = err == ENOTDIR ? Errc::NotFound : err == ELOOP ? Errc::Invalid : FileErrc(err);
  return Error(code, Cat("open ", path, ": ", std::strerror(err)));
}

}  // namespace

Result<std::string> ReadRegularFile(std::string_view path, const ReadOptions& opt) {
  std::string p(path);
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (opt.noFollow) flags |= O_NOFOLLOW;
  Fd fd(::open(p.c_str(), flags));
  if (fd.get() < 0) return Fail(openError(path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(Errc::IO, Cat("stat ", path, ": ", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Errc::Invalid, Cat("read ", path, ": not a regular file"));
  if (opt.identity) *opt.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return ReadOpenFile(path, static_cast<std::uint64_t>(st.st_size), opt,
                      [&](char* buf, std::size_t n, std::uint64_t pos) -> Result<std::size_t> {
                        for (;;) {
                          ssize_t r = ::pread(fd.get(), buf, n, static_cast<off_t>(pos));
                          if (r >= 0) return static_cast<std::size_t>(r);
                          if (errno != EINTR) return Fail(Errc::IO, Cat("read ", path, ": ", std::strerror(errno)));
                        }
                      });
}

}  // namespace velmo
