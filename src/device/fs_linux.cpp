#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "device/fs.h"

namespace velmo::device {
namespace {

// The identity file is small; anything much larger is not ours.
constexpr std::size_t kMaxFile = 1 << 20;

Error Errno(std::string what, int err) {
  Errc kind = err == ENOENT ? Errc::NotFound : (err == EACCES || err == EPERM) ? Errc::Permission : Errc::IO;
  return Error(kind, Cat(what, ": ", std::strerror(err)));
}

std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno(Cat("open ", dir), errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Errno(Cat("sync ", dir), err));
  return Ok();
}

// Makes dir and its missing parents with mode 0700; folders that exist stay
// as they are.
Result<void> MakeDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(Errno(Cat("mkdir ", dir), ENOTDIR));
    return Ok();
  }
  if (errno != ENOENT) return Fail(Errno(Cat("mkdir ", dir), errno));
  std::string parent = Parent(dir);
  if (parent != dir)
    if (auto r = MakeDirs(parent); !r) return r;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Errno(Cat("mkdir ", dir), errno));
  // The new folder's entry is made durable in its parent.
  return SyncDir(parent);
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno(Cat("write ", path), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Without blocking, so that a FIFO in the file's place cannot hold the
  // open; only a regular file is read at all (a FIFO or a device would block
  // or never end, a folder has no content).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(Errno(Cat("open ", path), errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errno(Cat("stat ", path), err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errc::Invalid, Cat("read ", path, ": not a regular file"));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Errno(Cat("read ", path), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxFile) {
      ::close(fd);
      return Fail(Errc::Invalid, Cat("read ", path, ": file too large"));
    }
  }
  ::close(fd);
  return out;
}

Result<void> WriteFileDurably(const std::string& path, std::string_view data) {
  const std::string dir = Parent(path);
  if (auto r = MakeDirs(dir); !r) return r;
  const std::string tmp = path + ".tmp";
  // Created with the owner's bits only from the start, never widened first.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left over from an interrupted save.
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return Fail(Errno(Cat("create ", tmp), errno));
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto r = WriteAll(fd, data, tmp); !r) {
    ::close(fd);
    return fail(r.error());
  }
  // The data must be on disk before the new name points at it.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(Errno(Cat("sync ", tmp), err));
  }
  if (::close(fd) != 0) return fail(Errno(Cat("close ", tmp), errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Errno(Cat("rename ", tmp), errno));
  return SyncDir(dir);
}

}  // namespace velmo::device
