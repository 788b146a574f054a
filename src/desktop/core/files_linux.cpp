/*
 * Opens, renames, removes and measures files by first holding the parent folder through HeldDir
 * and then acting on the last part of the path relative to that descriptor. AppendFile takes its
 * descriptor and starting size from OpenAppendOnly and owns the descriptor until its destructor
 * closes it. Failures come back as a Result instead of an exception, with errno turned into an
 * Error by FileError.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_linux.h"
#include "base/heldir_linux.h"
#include "base/strings.h"
#include "desktop/core/files.h"
#include "desktop/core/files_linux.h"

namespace velmo::desktop {

Result<int> OpenAppendOnly(const std::string& path, std::uint64_t* size) {
  auto held = HeldDir::OpenParent(path);
  if (!held) return Fail(held.error());
  const auto& [dir, name] = *held;
  // Without blocking: a FIFO in the file's place would wait for a reader.
  auto opened = dir.OpenFile(name, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // errno is kept before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    return Fail(FileError(Cat("stat ", path), err));
  }
  // The checks read the open descriptor, not the path, so the file judged is the one that gets
  // written. A link count of 2 means a second name elsewhere and is refused.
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
      // The signal came before a byte was taken, so the same data is offered again.
      if (errno == EINTR) continue;
      return Fail(FileError("write", errno));
    }
    // write may take less than it was given: with 4 of 10 bytes taken, the next round offers the
    // other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty()) return Ok();
  auto held = HeldDir::Open(dir, MakeMissing{.mode = 0700});
  if (!held) return Fail(held.error());
  return Ok();
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  auto a = HeldDir::OpenParent(from);
  if (!a) return Fail(a.error());
  auto b = HeldDir::OpenParent(to);
  if (!b) return Fail(b.error());
  if (::renameat(a->first.Fd(), a->second.c_str(), b->first.Fd(), b->second.c_str()) != 0)
    return Fail(FileError(Cat("rename ", from), errno));
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  auto held = HeldDir::OpenParent(path);
  // A missing parent folder means the file is missing too, which counts as removed.
  if (!held) return held.error().Is(Errc::NotFound) ? Ok() : Fail(held.error());
  return held->first.Remove(held->second);
}

Result<std::uint64_t> FileSize(const std::string& path) {
  auto held = HeldDir::OpenParent(path);
  if (!held) return Fail(held.error());
  auto st = held->first.Stat(held->second);
  if (!st) return Fail(st.error());
  return static_cast<std::uint64_t>(st->st_size);
}

}  // namespace velmo::desktop
