// Settings files of the game hints on Linux: opened with openat component by
// component from the served user's home, never following a symbolic link,
// each folder and the file that user's, and read through that one
// descriptor; rewritten as a new file in the same open folder that is
// renamed over the old one.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/heldir_linux.h"
#include "base/strings.h"
#include "base/userdirs.h"
#include "desktop/live/watchers/hints_linux.h"

namespace velmo::desktop {

namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  Errc code = err == ENOENT ? Errc::NotFound
              : err == ELOOP || err == ENOTDIR || err == EACCES || err == EPERM ? Errc::Permission
                                                                              : Errc::IO;
  std::string why = err == ELOOP ? "a symbolic link" : ::strerror(err);
  return Error(code, Cat(what, " ", path, ": ", why));
}

// The open settings file and its folder. A rewrite goes to a new file in the
// folder, which takes the old one's mode and owner and is then renamed over
// it, so a failure at any step leaves the old file whole.
class FdFile final : public HintFile {
 public:
  FdFile(int dir, int fd, std::string name, std::string path)
      : dir_(dir), fd_(fd), name_(std::move(name)), path_(std::move(path)) {}
  ~FdFile() override {
    ::close(fd_);
    ::close(dir_);
  }

  Result<std::string> Read() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return Fail(sysError("stat", path_, errno));
    if (static_cast<std::uint64_t>(st.st_size) > kMaxHintFile)
      return Fail(Errc::Invalid, Cat(path_, " is larger than ", kMaxHintFile, " bytes"));
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(sysError("read", path_, errno));
      if (n == 0) break;
      got += std::size_t(n);
    }
    out.resize(got);
    return out;
  }

  Result<void> Rewrite(std::string_view data) override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return Fail(sysError("stat", path_, errno));
    const std::string tmp = Cat(".", name_, ".velmo-new");
    const std::string tmpPath = path_.substr(0, path_.size() - name_.size()) + tmp;
    int fd = -1;
    for (int i = 0; i < 2 && fd < 0; ++i) {
      fd = ::openat(dir_, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // One left over from an interrupted rewrite (or anything else under
      // that name, a link included) is removed, never followed.
      if (fd < 0 && errno == EEXIST && i == 0) (void)::unlinkat(dir_, tmp.c_str(), 0);
      else if (fd < 0) return Fail(sysError("create", tmpPath, errno));
    }
    auto drop = [&](Error e) -> Result<void> {
      ::close(fd);
      (void)::unlinkat(dir_, tmp.c_str(), 0);
      return Fail(std::move(e));
    };
    for (std::size_t at = 0; at < data.size();) {
      ssize_t n = ::write(fd, data.data() + at, data.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return drop(sysError("write", tmpPath, errno));
      at += std::size_t(n);
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) return drop(sysError("chmod", tmpPath, errno));
    struct stat now{};
    if (::fstat(fd, &now) != 0) return drop(sysError("stat", tmpPath, errno));
    if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) && ::fchown(fd, st.st_uid, st.st_gid) != 0)
      return drop(sysError("chown", tmpPath, errno));
    if (::fsync(fd) != 0) return drop(sysError("sync", tmpPath, errno));
    if (::renameat(dir_, tmp.c_str(), dir_, name_.c_str()) != 0) return drop(sysError("rename", tmpPath, errno));
    (void)::fsync(dir_);
    // The new file is the one read from now on.
    ::close(fd_);
    fd_ = fd;
    return Ok();
  }

  Result<unsigned> Mode() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return Fail(sysError("stat", path_, errno));
    return unsigned(st.st_mode & 0777);
  }

 private:
  int dir_;
  int fd_;
  std::string name_;
  std::string path_;
};

// The file fd, named name in the open folder dir (both taken over): only a
// regular file with one link, owned by owner. Path is for the errors.
Result<std::unique_ptr<HintFile>> checked(int dir, int fd, const std::string& name, const std::string& path,
                                          uid_t owner) {
  auto refuse = [&](Error e) -> Result<std::unique_ptr<HintFile>> {
    ::close(fd);
    ::close(dir);
    return Fail(std::move(e));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return refuse(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return refuse(Error(Errc::Permission, Cat(path, " is not a regular file")));
  if (st.st_nlink != 1) return refuse(Error(Errc::Permission, Cat(path, " has more than one name (a hard link)")));
  if (st.st_uid != owner)
    return refuse(Error(Errc::Permission, Cat(path, " belongs to another user (", st.st_uid, ", not ", owner, ")")));
  return std::unique_ptr<HintFile>(std::make_unique<FdFile>(dir, fd, name, path));
}

Result<uid_t> ownerOf(int dir, const std::string& path) {
  struct stat st{};
  if (::fstat(dir, &st) != 0) return Fail(sysError("stat", path, errno));
  return st.st_uid;
}

// The user whose files the hints may change: the one the program runs for
// when elevated, else its own.
uid_t servedUser() {
  const auto owner = TheUserDirs().Owner;
  return owner ? static_cast<uid_t>(owner->first) : ::geteuid();
}

// The names of an absolute path; none when it is not one or names "." or
// "..", so that a prefix of names is a folder that holds it.
std::optional<std::vector<std::string>> namesOf(const std::string& path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t end = std::min(path.find('/', at), path.size());
    std::string name = path.substr(at, end - at);
    if (name == "." || name == "..") return std::nullopt;
    if (!name.empty()) out.push_back(std::move(name));
    at = end + 1;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<HintFile>> openFile(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(sysError("open", folder, errno));
  auto owner = ownerOf(dir, folder);
  int fd = owner ? ::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1;
  int e = errno;
  if (fd < 0) {
    ::close(dir);
    if (!owner) return Fail(owner.error());
    return Fail(sysError("open", path, e));
  }
  return checked(dir, fd, name, path, *owner);
}

Result<std::unique_ptr<HintFile>> openHintFile(const std::string& home, const std::string& docs,
                                               const std::vector<std::string>& rel) {
  return openHintFileFor(servedUser(), home, docs, rel);
}

Result<std::unique_ptr<HintFile>> openHintFileFor(unsigned uid, const std::string& home, const std::string& docs,
                                                  const std::vector<std::string>& rel) {
  if (rel.empty()) return Fail(Errc::Invalid, "no file named");
  for (const auto& name : rel)
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return Fail(Errc::Invalid, Cat("not a name in a folder: ", Quote(name)));
  const auto user = static_cast<uid_t>(uid);
  auto homeNames = namesOf(home), docsNames = namesOf(docs);
  if (!homeNames || homeNames->empty() || !docsNames || docsNames->size() < homeNames->size() ||
      !std::equal(homeNames->begin(), homeNames->end(), docsNames->begin()))
    return Fail(Errc::Permission, Cat(docs, " is not inside the home of the user served, ", Quote(home)));
  auto held = HeldDir::Open(home);
  if (!held) return Fail(held.error());
  int dir = ::fcntl(held->Fd(), F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return Fail(sysError("open", home, errno));
  auto mine = [&](const std::string& path) -> Result<void> {
    auto owner = ownerOf(dir, path);
    if (!owner) return Fail(owner.error());
    if (*owner != user)
      return Fail(Errc::Permission, Cat(path, " belongs to another user (", *owner, ", not ", user, ")"));
    return Ok();
  };
  // From the home down to the file's folder, each folder the user's.
  std::vector<std::string> way(docsNames->begin() + static_cast<std::ptrdiff_t>(homeNames->size()), docsNames->end());
  way.insert(way.end(), rel.begin(), rel.end() - 1);
  std::string path = home;
  for (std::size_t i = 0;; ++i) {
    if (auto ok = mine(path); !ok) {
      ::close(dir);
      return Fail(ok.error());
    }
    if (i == way.size()) break;
    path = Cat(path, "/", way[i]);
    int next = ::openat(dir, way[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(dir);
    if (next < 0) return Fail(sysError("open", path, e));
    dir = next;
  }
  path = Cat(path, "/", rel.back());
  int fd = ::openat(dir, rel.back().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  int e = errno;
  if (fd < 0) {
    ::close(dir);
    return Fail(sysError("open", path, e));
  }
  return checked(dir, fd, rel.back(), path, user);
}

}  // namespace velmo::desktop
