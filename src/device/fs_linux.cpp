#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/readfile.h"
#include "base/errno_linux.h"
#include "base/strings.h"
#include "device/fs.h"

namespace velmo::device {
namespace {

// The identity file is small; anything much larger is not ours.
constexpr std::size_t kMaxFile = 1 << 20;

std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError(Cat("open ", dir), errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(FileError(Cat("sync ", dir), err));
  return Ok();
}

// Makes dir and its missing parents with mode 0700; folders that exist stay
// as they are.
Result<void> MakeDirs(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail(FileError(Cat("mkdir ", dir), ENOTDIR));
    return Ok();
  }
  if (errno != ENOENT) return Fail(FileError(Cat("mkdir ", dir), errno));
  std::string parent = Parent(dir);
  if (parent != dir)
    if (auto r = MakeDirs(parent); !r) return r;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(FileError(Cat("mkdir ", dir), errno));
  // The new folder's entry is made durable in its parent.
  return SyncDir(parent);
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError(Cat("write ", path), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  return ReadRegularFile(path, {.limit = kMaxFile});
}

namespace {

// The writer's hold on path + ".tmp": the file, locked, still under that
// name and emptied. Writers of one path take turns on it; a file that is
// still there after its writer died carries no lock and is taken over.
struct TmpHold {
  int fd = -1;
  ~TmpHold() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for the lock of fd, up to deadline; false when it passed.
bool LockBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(1000);
  }
}

Result<void> HoldTmp(const std::string& tmp, TmpHold& hold) {
  // A writer holds the lock for one write and flush, well under this.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Created with the owner's bits only from the start, never widened first.
    bool made = true;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (fd < 0 && errno == ENOENT) continue;  // its writer has just finished
    }
    if (fd < 0) return Fail(FileError(Cat("create ", tmp), errno));
    if (!LockBefore(fd, deadline)) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK || err == EINTR) return Fail(Errc::Timeout, Cat("lock ", tmp, ": another save holds it"));
      return Fail(FileError(Cat("lock ", tmp), err));
    }
    // The lock counts only while the name still points at this file: the
    // writer before us may have renamed or removed it while we waited.
    struct stat have{}, named{};
    if (::fstat(fd, &have) != 0 || ::lstat(tmp.c_str(), &named) != 0 || have.st_dev != named.st_dev ||
        have.st_ino != named.st_ino) {
      ::close(fd);
      continue;
    }
    if (!made && (!S_ISREG(have.st_mode) || (have.st_mode & 07777) != 0600 || have.st_uid != ::geteuid())) {
      // Left over by an interrupted save with other rights: someone may
      // hold it open, so it is replaced by a new file, not reused.
      ::unlink(tmp.c_str());
      ::close(fd);
      continue;
    }
    if (!made && ::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(FileError(Cat("truncate ", tmp), err));
    }
    hold.fd = fd;
    return Ok();
  }
}

// Takes the data to tmp, then the data's file to path: by a rename over
// path, or, when replace is false, by a new link that fails with
// Errc::Exists when path is taken.
Result<void> WriteThenMove(const std::string& path, std::string_view data, bool replace) {
  const std::string dir = Parent(path);
  if (auto r = MakeDirs(dir); !r) return r;
  const std::string tmp = path + ".tmp";
  TmpHold hold;
  if (auto r = HoldTmp(tmp, hold); !r) return r;
  // Removed while the lock is held, so that no other writer has it yet.
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto r = WriteAll(hold.fd, data, tmp); !r) return fail(r.error());
  // The data must be on disk before the new name points at it.
  if (::fsync(hold.fd) != 0) return fail(FileError(Cat("sync ", tmp), errno));
  if (replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(FileError(Cat("rename ", tmp), errno));
  } else {
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      Error e = err == EEXIST ? Error(Errc::Exists, Cat("create ", path, ": ", std::strerror(err)))
                              : FileError(Cat("link ", tmp), err);
      return fail(std::move(e));
    }
    ::unlink(tmp.c_str());
  }
  int fd = hold.fd;
  hold.fd = -1;
  if (::close(fd) != 0) return Fail(FileError(Cat("close ", tmp), errno));
  return SyncDir(dir);
}

}  // namespace

Result<void> WriteFileDurably(const std::string& path, std::string_view data) {
  return WriteThenMove(path, data, true);
}

Result<void> WriteFileDurably(const std::string& path, std::string_view data, FileAccess) {
  return WriteThenMove(path, data, true);
}

Result<void> CreateFileDurably(const std::string& path, std::string_view data) {
  return WriteThenMove(path, data, false);
}

}  // namespace velmo::device
