#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/errno_linux.h"
#include "base/heldir_linux.h"
#include "base/strings.h"
#include "base/userdirs.h"

namespace velmo {
namespace {

std::optional<Account> LookUp(unsigned uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !pw.pw_dir) return std::nullopt;
    return Account{pw.pw_dir, static_cast<unsigned>(pw.pw_uid), static_cast<unsigned>(pw.pw_gid)};
  }
}

Error SysErr(std::string_view what, const std::string& path, int err) {
  return FileError(Cat(what, " ", path), err);
}

// The regular file name in the folder open as dir, when it has no other
// name: its owner is set on its own descriptor.
Result<void> HandOverFile(int dir, const std::string& name, const std::string& path, uid_t uid, gid_t gid) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ELOOP ? Ok() : Fail(SysErr("open", path, errno));
  struct stat st{};
  Result<void> out = Ok();
  if (::fstat(fd, &st) != 0) out = Fail(SysErr("stat", path, errno));
  else if (S_ISREG(st.st_mode) && st.st_nlink == 1 && ::fchown(fd, uid, gid) != 0) out = Fail(SysErr("chown", path, errno));
  ::close(fd);
  return out;
}

// The folder open as fd and what lies below it, depth at most 32.
Result<void> HandOverDir(int fd, const std::string& path, uid_t uid, gid_t gid, int depth) {
  if (::fchown(fd, uid, gid) != 0) return Fail(SysErr("chown", path, errno));
  if (depth >= 32) return Ok();
  int dupfd = ::dup(fd);
  if (dupfd < 0) return Fail(SysErr("read", path, errno));
  DIR* dir = ::fdopendir(dupfd);
  if (!dir) {
    ::close(dupfd);
    return Fail(SysErr("read", path, errno));
  }
  Result<void> out = Ok();
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string sub = path + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      auto r = HandOverDir(child, sub, uid, gid, depth + 1);
      ::close(child);
      if (!r && out) out = r;
    } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if (auto r = HandOverFile(fd, name, sub, uid, gid); !r && out) out = r;
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace

UserDirs TheUserDirs() {
  auto env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  static const std::optional<UserDirs> elevated = [&]() -> std::optional<UserDirs> {
    UserDirs d = LinuxUserDirs(env, ::geteuid() == 0, LookUp);
    if (!d.Owner) return std::nullopt;
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    return d;
  }();
  if (elevated) return *elevated;
  return LinuxUserDirs(env, false, LookUp);
}

Result<void> HandToUser(const std::string& path) {
  const auto owner = TheUserDirs().Owner;
  if (!owner) return Ok();
  return HandOver(path, owner->first, owner->second);
}

Result<void> HandOver(const std::string& path, unsigned uid, unsigned gid) {
  auto held = HeldDir::OpenParent(path);
  if (!held) return Fail(held.error());
  const auto& [dir, name] = *held;
  auto st = dir.Stat(name);
  if (!st) return Fail(st.error());
  if (S_ISREG(st->st_mode)) return st->st_nlink == 1 ? HandOverFile(dir.Fd(), name, path, uid, gid) : Ok();
  if (!S_ISDIR(st->st_mode)) return Ok();
  int fd = ::openat(dir.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  auto r = HandOverDir(fd, path, uid, gid, 0);
  ::close(fd);
  return r;
}

Result<void> MakeUserDirs(const std::string& dir) {
  auto held = HeldDir::Open(dir, MakeMissing{.mode = 0700, .owner = TheUserDirs().Owner, .narrow = true});
  if (!held) return Fail(held.error());
  return Ok();
}

}  // namespace velmo
