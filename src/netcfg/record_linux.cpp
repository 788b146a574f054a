/*
 * Picks the file that holds the current network namespace's route record, checks its folder and
 * file, clears it, and builds the stamp that ties a record to one boot and one namespace. The
 * check goes by path, folder first and file second, and judges a link as a link. Clearing goes
 * downwards from an open parent folder through directory descriptors. It removes a good record, or
 * replaces the folder or file that fails the same ownership and mode rules and logs that once.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base/errno_linux.h"
#include "base/fd_linux.h"
#include "base/heldir_linux.h"
#include "base/log.h"
#include "base/strings.h"
#include "netcfg/record.h"

namespace velmo::netcfg {

// One record per network namespace: the routes and the interface ids in it
// are that namespace's.
std::string RouteRecordPath() {
  // The thread's own entry matters, because unshare and setns move only the calling thread. Inode
  // 4026531840 gives /run/velmo/routes-4026531840.json.
  struct stat st{};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return "/run/velmo/routes.json";
  return "/run/velmo/routes-" + std::to_string(st.st_ino) + ".json";
}

namespace {

// Owned by root (or this program's user, who could write it anyway) and
// writable by no one else; what is not there passes.
Result<void> trusted(const std::string& path, bool folder) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Errc::IO, Cat("stat ", path, ": ", std::strerror(errno)));
  }
  // lstat does not follow a final link, so a link is neither a folder nor a regular file here and
  // fails, whatever it points at.
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return Fail(Errc::Permission, Cat(path, ": not a ", folder ? "folder" : "regular file"));
  // Only write access counts: mode 0644 passes, while 0660 fails on its group bit.
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Fail(Errc::Permission, Cat(path, ": others may change it"));
  return Ok();
}

// The namespace's cookie, which the kernel never gives another namespace
// within a boot (unlike its inode); empty where the kernel has none.
std::string netnsCookie() {
#ifdef SO_NETNS_COOKIE
  // The socket carries no traffic; it is made because a socket belongs to the namespace of the
  // thread that creates it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) == 0 && len == sizeof cookie;
  ::close(fd);
  return ok ? std::to_string(cookie) : std::string();
#else
  return {};
#endif
}

}  // namespace

Result<void> CheckRecordPlace(const std::string& path) {
  const auto slash = path.rfind('/');
  // The folder part keeps at least one character, so /routes.json is checked in / and a bare name
  // in the working directory.
  if (auto d = trusted(slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1)), true); !d)
    return Fail(d.error());
  return trusted(path, false);
}

Result<void> MakeRecordPlace(const std::string& path) { return CheckRecordPlace(path); }

namespace {

// As trusted, for name in the folder open at dir; what is not there passes.
bool trustedAt(int dir, const std::string& name, bool folder) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void logReplaced(const std::string& path) {
  DefaultLogger().Warn("the route record's place was not trusted and is made anew", {{"path", path}});
}

}  // namespace

Result<void> ClearRecordFile(const std::string& path) {
  const auto slash = path.rfind('/');
  // The folder itself may be removed below, so a bare name and a file directly under / are
  // refused.
  if (slash == std::string::npos || slash == 0) return Fail(Errc::Invalid, Cat(path, ": not in a folder of its own"));
  auto up = HeldDir::OpenParent(path.substr(0, slash));
  if (!up) return Fail(up.error());
  const auto& [parent, folder] = *up;
  const std::string name = path.substr(slash + 1);
  if (!trustedAt(parent.Fd(), folder, true)) {
    // If something still holds the name after this, mkdirat fails with EEXIST and the caller hears
    // of it.
    parent.RemoveAll(folder);
    if (::mkdirat(parent.Fd(), folder.c_str(), 0700) != 0) return Fail(FileError(Cat("mkdir ", parent.PathOf(folder)), errno));
    Fd fd(::openat(parent.Fd(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The umask and a set-group-ID parent can alter what mkdirat made, so owner, group and mode
    // are set again through the descriptor. O_NOFOLLOW makes the open fail if the name has become
    // a link.
    if (fd.get() < 0 || ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(fd.get(), 0700) != 0)
      return Fail(FileError(Cat("make ", parent.PathOf(folder)), errno));
    logReplaced(parent.PathOf(folder));
    return Ok();
  }
  Fd fd(::openat(parent.Fd(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // An absent folder passes the check above and ends here, as there is no record to clear.
  if (fd.get() < 0) return errno == ENOENT ? Ok() : Fail(FileError(Cat("open ", parent.PathOf(folder)), errno));
  if (trustedAt(fd.get(), name, false)) {
    if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return Fail(FileError(Cat("remove ", path), errno));
    return Ok();
  }
  RemoveTreeAt(fd.get(), name);
  logReplaced(path);
  return Ok();
}

std::string BootStamp() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  if (id.empty()) return id;
  // Boot id abc with cookie 7 gives abc/7, and abc/ where there is no cookie.
  return id + "/" + netnsCookie();
}

}  // namespace velmo::netcfg
