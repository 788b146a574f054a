#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/readfile.h"
#include "base/strings.h"

namespace velmo {

namespace {

Error openError(std::string_view path, int err) {
  Errc code = Errc::IO;
  if (err == ENOENT || err == ENOTDIR) code = Errc::NotFound;
  else if (err == EACCES || err == EPERM) code = Errc::Permission;
  else if (err == ELOOP) code = Errc::Invalid;
  return Error(code, Cat("open ", path, ": ", std::strerror(err)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (opt.size) *opt.size = size;
  if (opt.offset >= size) return std::string();
  std::uint64_t left = size - opt.offset;
  if (left > opt.limit) {
    if (opt.over == OverLimit::Refuse)
      return Fail(Errc::Invalid, Cat("read ", path, ": larger than the limit of ", opt.limit, " bytes"));
    left = opt.limit;
  }
  std::string out(static_cast<std::size_t>(left), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(opt.offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errc::IO, Cat("read ", path, ": ", std::strerror(errno)));
    }
    if (n == 0) break;  // cut short while we read: take what is there
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace velmo
