#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/errno_linux.h"
#include "base/strings.h"
#include "desktop/core/files.h"
#include "desktop/core/files_linux.h"

namespace velmo::desktop {

Result<int> OpenAppendOnly(const std::string& path, std::uint64_t* size) {
  // Without blocking: a FIFO in the file's place would wait for a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ELOOP) return Fail(Errc::Invalid, Cat("open ", path, ": a link, not a file"));
  if (fd < 0) return Fail(FileError(Cat("open ", path), errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(FileError(Cat("stat ", path), err));
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
    ::close(fd);
    return Fail(Errc::Invalid, Cat("open ", path, S_ISREG(st.st_mode) ? ": a file with other names" : ": not a regular file"));
  }
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  std::uint64_t size = 0;
  auto fd = OpenAppendOnly(path, &size);
  if (!fd) return Fail(fd.error());
  return std::unique_ptr<AppendFile>(new AppendFile(*fd, size));
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> AppendFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(FileError(Cat("mkdir ", dir), ENOTDIR));
    return Ok();
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0)
    if (auto r = MakeDirs(dir.substr(0, slash)); !r) return r;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(FileError(Cat("mkdir ", dir), errno));
  return Ok();
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Fail(FileError(Cat("rename ", from), errno));
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(FileError(Cat("remove ", path), errno));
  return Ok();
}

Result<std::uint64_t> FileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(FileError(Cat("stat ", path), errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace velmo::desktop
