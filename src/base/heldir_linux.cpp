/*
 * Walks a path folder by folder with openat, then makes, replaces, removes and renames entries
 * through the held descriptor. HeldDir::Open splits the path into names and feeds them to Step,
 * which opens or makes one folder and returns its descriptor; the one before is closed after each
 * step, so a HeldDir owns just the last. OpenParent does the same for the folder of a file and
 * returns the file's name with it, for the methods that work relative to fd_. RemoveTreeAt
 * descends by descriptor too.
 */
#include "base/heldir_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "base/errno_linux.h"
#include "base/log.h"
#include "base/strings.h"

namespace velmo {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A folder only root can change: whatever link lies in it, root put there.
bool RootsAlone(int fd) {
  // A failed fstat counts as no, so the link is then refused. Root's folder at 0755 passes; at
  // 01777 it fails on the write bits, sticky or not.
  struct stat st{};
  return ::fstat(fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string Below(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return Cat(dir, name);
  return Cat(dir, "/", name);
}

Error LinkRefused(const std::string& at) {
  DefaultLogger().Warn("a link on the way to a file is not followed", {{"path", at}});
  return Error(Errc::Permission, Cat(at, ": a link, not followed"));
}

// Opens name in the folder at dir as a folder, making it when make says so.
Result<int> Step(int dir, const std::string& name, const std::string& at, const std::optional<MakeMissing>& make,
                 bool last) {
  for (int tries = 0;; ++tries) {
    int fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
    if (fd >= 0) {
      if (last && make && make->narrow) {
        struct stat st{};
        // Only group and other bits that mode lacks cause a chmod: with mode 0700, a folder at
        // 0755 leaves 055 and is narrowed, while one at 0500 stays as it is.
        if (::fstat(fd, &st) == 0 && (st.st_mode & 077 & ~make->mode) != 0 &&
            ::fchmod(fd, static_cast<mode_t>(make->mode)) != 0) {
          int err = errno;
          ::close(fd);
          return Fail(FileError(Cat("chmod ", at), err));
        }
      }
      return fd;
    }
    const int err = errno;
    // With O_DIRECTORY and O_NOFOLLOW a link and a plain file can fail with the same error, so the
    // entry itself is looked at to tell them apart.
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st{};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (!RootsAlone(dir)) return Fail(LinkRefused(at));
        // Opened again without O_NOFOLLOW: only root can swap the link in this folder between the
        // check and this open.
        fd = ::openat(dir, name.c_str(), kDirFlags);
        if (fd < 0) return Fail(FileError(Cat("open ", at), errno));
        return fd;
      }
      return Fail(FileError(Cat("open ", at), err));
    }
    // Up to eight rounds of making are spent on entries that others make or remove meanwhile;
    // after that ENOENT is returned.
    if (err != ENOENT || !make || tries >= 8) return Fail(FileError(Cat("open ", at), err));
    if (make->owner) {
      // A folder for a user is made only inside a folder of that user's:
      // never a missing home, never in root's folders or another user's.
      struct stat st{};
      // A folder made one step earlier has already been given to the user, so a chain of missing
      // folders passes this check at each level.
      if (::fstat(dir, &st) != 0 || st.st_uid != make->owner->first)
        return Fail(Errc::Permission, Cat(at, ": not made for the user, the folder it would be in is not theirs"));
    }
    if (::mkdirat(dir, name.c_str(), static_cast<mode_t>(make->mode)) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile: opened as any other
      return Fail(FileError(Cat("mkdir ", at), errno));
    }
    fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
    if (fd < 0) continue;  // swapped at once: looked at again
    // The mode without the umask's cut, then the owner.
    if (::fchmod(fd, static_cast<mode_t>(make->mode)) != 0 ||
        (make->owner && ::fchown(fd, make->owner->first, make->owner->second) != 0)) {
      int e = errno;
      ::close(fd);
      return Fail(FileError(Cat("make ", at), e));
    }
    (void)::fsync(dir);
    return fd;
  }
}

// Shared by all threads of the process; with the process id it gives each Replace attempt its own
// temporary name.
std::atomic<unsigned> tmpCount{0};

}  // namespace

HeldDir::~HeldDir() {
  if (fd_ >= 0) ::close(fd_);
}

HeldDir& HeldDir::operator=(HeldDir&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number as if
  // it were still open.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Result<HeldDir> HeldDir::Open(const std::string& path, const std::optional<MakeMissing>& make) {
  if (path.empty()) return Fail(Errc::Invalid, "open: an empty path");
  const bool absolute = path[0] == '/';
  int fd = ::open(absolute ? "/" : ".", kDirFlags);
  if (fd < 0) return Fail(FileError(Cat("open ", absolute ? "/" : "."), errno));
  std::vector<std::string> names;
  // Empty names and "." are dropped, so /a//b/./c walks a, b, c. A ".." is kept and opened like
  // any other name.
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i && path.compare(i, j - i, ".") != 0) names.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  std::string at = absolute ? "/" : "";
  for (std::size_t k = 0; k < names.size(); ++k) {
    at = Below(at, names[k]);
    // Step only borrows fd, so it is closed here whether the step worked or not, and a failed walk
    // leaves nothing open.
    auto next = Step(fd, names[k], at, make, k + 1 == names.size());
    ::close(fd);
    if (!next) return Fail(next.error());
    fd = *next;
  }
  return HeldDir(fd, path);
}

Result<std::pair<HeldDir, std::string>> HeldDir::OpenParent(const std::string& path,
                                                            const std::optional<MakeMissing>& make) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For /a/b/ the end moves back to 4, giving folder /a and name b; /a gives / and a, and a bare a
  // gives "." and a. An empty path or "/" yields an empty name and is refused below.
  const std::size_t slash = path.rfind('/', end - 1);
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
  if (name.empty() || name == "." || name == "..") return Fail(Errc::Invalid, Cat(path, ": not a file's path"));
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto held = Open(dir, make);
  if (!held) return Fail(held.error());
  return std::pair{std::move(*held), std::move(name)};
}

std::string HeldDir::PathOf(std::string_view name) const { return Below(path_, name); }

Result<int> HeldDir::OpenFile(const std::string& name, int flags, unsigned mode) const {
  int fd = ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    static_cast<mode_t>(mode));
  if (fd < 0 && errno == ELOOP) return Fail(Errc::Invalid, Cat("open ", PathOf(name), ": a link, not a file"));
  if (fd < 0) return Fail(FileError(Cat("open ", PathOf(name)), errno));
  return fd;
}

Result<void> HeldDir::Replace(const std::string& name, std::string_view data, unsigned mode,
                              const std::optional<FileOwner>& owner) const {
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    tmp = Cat(".", name, ".", ::getpid(), "-", tmpCount.fetch_add(1), ".tmp");
    fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || tries >= 16)) return Fail(FileError(Cat("create ", PathOf(tmp)), errno));
  }
  auto fail = [&](std::string_view what) {
    // errno is saved first, since building the message, closing and unlinking may change it.
    const int err = errno;
    Error e = FileError(Cat(what, " ", PathOf(tmp)), err);
    ::close(fd);
    ::unlinkat(fd_, tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  if (owner && ::fchown(fd, owner->first, owner->second) != 0) return fail("chown");
  // The data reaches the disk before the rename, so a crash cannot leave name pointing at contents
  // not yet written.
  if (::fsync(fd) != 0) return fail("sync");
  if (::renameat(fd_, tmp.c_str(), fd_, name.c_str()) != 0) return fail("rename");
  ::close(fd);
  // An error from here comes after the rename: the new file is already in place, only its entry
  // may not be on disk.
  return Sync();
}

Result<void> HeldDir::Remove(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return Fail(FileError(Cat("remove ", PathOf(name)), errno));
  return Ok();
}

Result<void> HeldDir::Rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return Fail(FileError(Cat("rename ", PathOf(from)), errno));
  return Ok();
}

Result<struct stat> HeldDir::Stat(const std::string& name) const {
  struct stat st{};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(FileError(Cat("stat ", PathOf(name)), errno));
  return st;
}

std::vector<std::string> NamesIn(int fd) {
  std::vector<std::string> out;
  // closedir closes the descriptor it was given, so a duplicate is used and the caller keeps fd.
  // Both share one read position, hence the rewind. A failure gives an empty list.
  int own = ::dup(fd);
  if (own < 0) return out;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return out;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d))
    if (std::string_view n = e->d_name; n != "." && n != "..") out.emplace_back(n);
  ::closedir(d);
  return out;
}

void RemoveTreeAt(int fd, const std::string& name, int depth) {
  // Anything but a folder is gone after this one call. EISDIR or EPERM means it may be a folder,
  // to be emptied first; other errors end the removal silently.
  if (::unlinkat(fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM) || depth > 64) return;
  int sub = ::openat(fd, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (sub < 0) return;
  for (const std::string& n : NamesIn(sub)) RemoveTreeAt(sub, n, depth + 1);
  ::close(sub);
  (void)::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
}

void HeldDir::RemoveAll(const std::string& name) const { RemoveTreeAt(fd_, name); }

Result<void> HeldDir::Sync() const {
  if (::fsync(fd_) != 0) return Fail(FileError(Cat("sync ", path_), errno));
  return Ok();
}

}  // namespace velmo
