/*
 * Gives a trace name one holder at a time, through an flock on a file named after it. TakeName
 * first checks the folder, then opens and locks the file and returns the descriptor; the name
 * stays taken while that descriptor is open. The process id written into the file serves only the
 * message a refused caller gets.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"
#include "learn/tracelock_linux.h"

namespace velmo::learn {

namespace {

// The mask leaves at most four octal digits, so the buffer has room: 0755 gives "0755".
std::string Octal(unsigned mode) {
  char b[8];
  std::snprintf(b, sizeof b, "%04o", mode & 07777);
  return b;
}

// Slashes become dashes so that the name stays a single file in dir: "a b/c" gives "a-b-c.lock".
std::string LockPath(const std::string& dir, std::string_view name) {
  std::string file;
  for (char c : name) file.push_back(c == ' ' || c == '/' ? '-' : c);
  return Cat(dir, "/", file, ".lock");
}

// The lock folder must be a folder of the user's own that nobody else may
// write to (in /tmp anyone may have made it first, or put a link there).
Result<void> CheckLockDir(const std::string& dir) {
  // An existing folder is no error here; the checks below decide whether it will do.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(Errc::IO, Cat("make ", dir, ": ", std::strerror(errno)));
  struct stat st{};
  // lstat looks at a link itself, so a link to a folder is refused as not a folder.
  if (lstat(dir.c_str(), &st) != 0) return Fail(Errc::IO, Cat("stat ", dir, ": ", std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(Errc::Invalid, Cat("lock folder ", dir, " is not a folder"));
  if (st.st_uid != geteuid()) return Fail(Errc::Invalid, Cat("lock folder ", dir, " belongs to another user"));
  if ((st.st_mode & 07777) != 0700)
    return Fail(Errc::Invalid, Cat("lock folder ", dir, " is open to other users (mode ", Octal(st.st_mode), ")"));
  return Ok();
}

}  // namespace

std::string DefaultLockDir() {
  if (geteuid() == 0) return "/run/velmo";
  // An empty variable counts as unset.
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return Cat(x, "/velmo");
  return Cat("/tmp/velmo-", geteuid());
}

Result<int> TakeName(const std::string& dir, std::string_view name) {
  if (auto ok = CheckLockDir(dir); !ok) return Fail(ok.error());
  std::string path = LockPath(dir, name);
  // O_CLOEXEC keeps programs started later from inheriting the descriptor and with it the lock.
  // O_NOFOLLOW makes a link fail with ELOOP, reported as Invalid.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    int e = errno;
    return Fail(e == EACCES || e == EPERM ? Errc::Permission : e == ELOOP ? Errc::Invalid : Errc::IO,
                Cat("open ", path, ": ", std::strerror(e)));
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(Errc::Invalid, Cat("lock ", path, " is not a regular file"));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since pread and close may change errno.
    int e = errno;
    std::string owner(32, '\0');
    ssize_t n = pread(fd, owner.data(), owner.size(), 0);
    // An empty or unreadable file leaves the owner blank in the message.
    owner.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    close(fd);
    if (e == EWOULDBLOCK)
      return Fail(Errc::Exists, Cat("trace ", Quote(name), " runs in another copy of the program (process ",
                                    TrimSpace(owner), ")"));
    return Fail(Errc::IO, Cat("lock ", path, ": ", std::strerror(e)));
  }
  std::string me = Cat(getpid(), "\n");
  // Written only once the lock is held. Truncating first keeps digits of a longer old number from
  // trailing a shorter new one.
  if (ftruncate(fd, 0) == 0 && pwrite(fd, me.data(), me.size(), 0) < 0) {
    // The owner's number is only shown in messages.
  }
  return fd;
}

}  // namespace velmo::learn
