#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/readfile.h"
#include "base/errno_linux.h"
#include "base/heldir_linux.h"
#include "base/strings.h"
#include "device/fs.h"

namespace velmo::device {
namespace {

// The identity file is small; anything much larger is not ours.
constexpr std::size_t kMaxFile = 1 << 20;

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

Result<void> HoldTmp(const HeldDir& dir, const std::string& tmp, TmpHold& hold) {
  const std::string path = dir.PathOf(tmp);
  // A writer holds the lock for one write and flush, well under this.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Created with the owner's bits only from the start, never widened first.
    bool made = true;
    int fd = ::openat(dir.Fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
      made = false;
      fd = ::openat(dir.Fd(), tmp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (fd < 0 && errno == ENOENT) continue;  // its writer has just finished
    }
    if (fd < 0) return Fail(FileError(Cat("create ", path), errno));
    if (!LockBefore(fd, deadline)) {
      int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK || err == EINTR) return Fail(Errc::Timeout, Cat("lock ", path, ": another save holds it"));
      return Fail(FileError(Cat("lock ", path), err));
    }
    // The lock counts only while the name still points at this file: the
    // writer before us may have renamed or removed it while we waited.
    struct stat have{}, named{};
    if (::fstat(fd, &have) != 0 || ::fstatat(dir.Fd(), tmp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        have.st_dev != named.st_dev || have.st_ino != named.st_ino) {
      ::close(fd);
      continue;
    }
    if (!made && (!S_ISREG(have.st_mode) || have.st_nlink != 1 || (have.st_mode & 07777) != 0600 ||
                  have.st_uid != ::geteuid())) {
      // Left over by an interrupted save with other rights, or a second
      // name of a file elsewhere (a hard link a user made): someone may
      // hold it open or it is not ours, so only its name here is removed
      // and a new file made; nothing is written through it.
      ::unlinkat(dir.Fd(), tmp.c_str(), 0);
      ::close(fd);
      continue;
    }
    if (!made && ::ftruncate(fd, 0) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(FileError(Cat("truncate ", path), err));
    }
    hold.fd = fd;
    return Ok();
  }
}

// Takes the data to tmp, then the data's file to path: by a rename over
// path, or, when replace is false, by a new link that fails with
// Errc::Exists when path is taken. The folder is reached without following
// a link a user planted (base/heldir_linux.h); missing folders are made for
// the owner only.
Result<void> WriteThenMove(const std::string& path, std::string_view data, bool replace) {
  auto held = HeldDir::OpenParent(path, MakeMissing{.mode = 0700});
  if (!held) return Fail(held.error());
  const auto& [dir, name] = *held;
  const std::string tmp = name + ".tmp";
  TmpHold hold;
  if (auto r = HoldTmp(dir, tmp, hold); !r) return r;
  // Removed while the lock is held, so that no other writer has it yet.
  auto fail = [&](Error e) {
    ::unlinkat(dir.Fd(), tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  const std::string tmpPath = dir.PathOf(tmp);
  if (auto r = WriteAll(hold.fd, data, tmpPath); !r) return fail(r.error());
  // The data must be on disk before the new name points at it.
  if (::fsync(hold.fd) != 0) return fail(FileError(Cat("sync ", tmpPath), errno));
  if (replace) {
    if (::renameat(dir.Fd(), tmp.c_str(), dir.Fd(), name.c_str()) != 0)
      return fail(FileError(Cat("rename ", tmpPath), errno));
  } else {
    if (::linkat(dir.Fd(), tmp.c_str(), dir.Fd(), name.c_str(), 0) != 0) {
      int err = errno;
      Error e = err == EEXIST ? Error(Errc::Exists, Cat("create ", path, ": ", std::strerror(err)))
                              : FileError(Cat("link ", tmpPath), err);
      return fail(std::move(e));
    }
    ::unlinkat(dir.Fd(), tmp.c_str(), 0);
  }
  int fd = hold.fd;
  hold.fd = -1;
  if (::close(fd) != 0) return Fail(FileError(Cat("close ", tmpPath), errno));
  return dir.Sync();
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
