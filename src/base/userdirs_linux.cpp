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
#include "base/environ.h"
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

// dir and the folders directly in it that are the program's or the user's,
// narrowed to the owner alone where a group or others may use them.
void Narrow(int dir, const std::optional<FileOwner>& owner) {
  for (const std::string& name : NamesIn(dir)) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // a file, a link: not a folder to narrow
    struct stat st{};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0 &&
        (st.st_uid == ::geteuid() || (owner && st.st_uid == owner->first)))
      (void)::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
  }
}

// What of path lies below the user's home, when the program acts for a
// user: path must lie inside the home, and the home must be there, a folder
// of that user's. Root's folders, another user's, or a home that is missing
// are never made or handed to the user.
Result<void> InsideHome(const UserDirs& user, const std::string& path) {
  if (!user.Owner) return Ok();
  std::string home = user.Home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  const bool below = home.size() > 1 && path.size() > home.size() + 1 && path.starts_with(home) &&
                     path[home.size()] == '/' && path.find("/../", home.size()) == std::string::npos &&
                     !path.ends_with("/..");
  if (!below) return Fail(Errc::Permission, Cat(path, ": not inside the home of the user served, ", home));
  auto held = HeldDir::Open(home);
  if (!held) return Fail(held.error());
  struct stat st{};
  if (::fstat(held->Fd(), &st) != 0) return Fail(SysErr("stat", home, errno));
  if (st.st_uid != user.Owner->first)
    return Fail(Errc::Permission, Cat(home, ": the home is not the user's own (owner ", st.st_uid, ")"));
  return Ok();
}

}  // namespace

UserDirs TheUserDirs() {
  const auto env = EnvValue;
  static const std::optional<UserDirs> elevated = [&]() -> std::optional<UserDirs> {
    UserDirs d = LinuxUserDirs(env, ::geteuid() == 0, LookUp);
    if (!d.Owner) return std::nullopt;
    // A display socket named relative to the caller's runtime folder keeps
    // its place; then root's toolkit is given root's places.
    if (auto w = env("WAYLAND_DISPLAY"), run = env("XDG_RUNTIME_DIR"); w && run && !w->starts_with('/'))
      ::setenv("WAYLAND_DISPLAY", Cat(*run, "/", *w).c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "TMPDIR"})
      ::unsetenv(name);
    if (auto self = LookUp(::geteuid())) ::setenv("HOME", self->Home.c_str(), 1);
    return d;
  }();
  if (elevated) return *elevated;
  return LinuxUserDirs(env, false, LookUp);
}

Result<void> HandToUser(const std::string& path) { return HandToUserOf(TheUserDirs(), path); }

Result<void> HandToUserOf(const UserDirs& user, const std::string& path) {
  if (!user.Owner) return Ok();
  if (auto r = InsideHome(user, path); !r) return r;
  return HandOver(path, user.Owner->first, user.Owner->second);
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

Result<void> MakeUserDirs(const std::string& dir) { return MakeUserDirsOf(TheUserDirs(), dir); }

Result<void> MakeUserDirsOf(const UserDirs& user, const std::string& dir) {
  if (auto r = InsideHome(user, dir); !r) return r;
  auto held = HeldDir::Open(dir, MakeMissing{.mode = 0700, .owner = user.Owner, .narrow = true});
  if (!held) return Fail(held.error());
  Narrow(held->Fd(), user.Owner);
  return Ok();
}

}  // namespace velmo
