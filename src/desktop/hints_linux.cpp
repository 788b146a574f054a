// Settings files of the game hints on Linux: opened with openat component by
// component, never following a symbolic link below the Documents folder, and
// read and rewritten through that one descriptor.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
#include "desktop/hints.h"

namespace velmo::desktop {

namespace {

// Takes the error number as a parameter because a close between the failed call and the report
// could change errno. ENOTDIR counts as Permission along with ELOOP: opening a link with
// O_DIRECTORY and O_NOFOLLOW can fail either way.
Error sysError(std::string_view what, const std::string& path, int err) {
  Errc code = err == ENOENT ? Errc::NotFound
              : err == ELOOP || err == ENOTDIR || err == EACCES || err == EPERM ? Errc::Permission
                                                                              : Errc::IO;
  std::string why = err == ELOOP ? "a symbolic link" : ::strerror(err);
  return Error(code, Cat(what, " ", path, ": ", why));
}

// Owns the descriptor and closes it when destroyed. Read and Rewrite pass explicit offsets, so
// neither depends on the file position or on which was called before.
class FdFile final : public HintFile {
 public:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdFile() override { ::close(fd_); }

  Result<std::string> Read() override {
    std::string out;
    char buf[16384];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      // A signal interrupted the call before it moved data; at is unchanged, so the same range is
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(sysError("read", path_, errno));
      if (n == 0) return out;
      out.append(buf, std::size_t(n));
      at += n;
    }
  }

  Result<void> Rewrite(std::string_view data) override {
    // Truncating first leaves no tail of the old text when data is shorter. With empty data the
    // loop below does not run and the file ends up empty.
    if (::ftruncate(fd_, 0) != 0) return Fail(sysError("truncate", path_, errno));
    for (std::size_t at = 0; at < data.size();) {
      ssize_t n = ::pwrite(fd_, data.data() + at, data.size() - at, off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(sysError("write", path_, errno));
      // pwrite may take less than it was offered; the next round continues after the bytes it
      // took.
      at += std::size_t(n);
    }
    return Ok();
  }

  Result<unsigned> Mode() override {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return Fail(sysError("stat", path_, errno));
    // Drops the file type and the set-id and sticky bits: 0100644 becomes 0644.
    return unsigned(st.st_mode & 0777);
  }

 private:
  int fd_;
  std::string path_;
};

// Takes over fd: it is closed on either failure here, else by the FdFile. The check asks the
// descriptor, not the path, so it judges the very file that was opened.
Result<std::unique_ptr<HintFile>> regular(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(sysError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errc::Permission, Cat(path, " is not a regular file"));
  }
  return std::unique_ptr<HintFile>(std::make_unique<FdFile>(fd, path));
}

}  // namespace

Result<std::unique_ptr<HintFile>> openFile(const std::string& path) {
  // Without O_NOFOLLOW, links are followed here, unlike in openHintFile. O_NONBLOCK keeps the open
  // from waiting on a device, and O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(sysError("open", path, errno));
  return regular(fd, path);
}

Result<std::unique_ptr<HintFile>> openHintFile(const std::string& docs, const std::vector<std::string>& rel) {
  if (rel.empty()) return Fail(Errc::Invalid, "no file named");
  int dir = ::open(docs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(sysError("open", docs, errno));
  std::string path = docs;
  // Stops before the last name, which is the file: {"g", "acc", "s.ini"} opens g, then acc from g,
  // and leaves s.ini for below. With a single name the loop does not run.
  for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
    path = Cat(path, "/", rel[i]);
    int next = ::openat(dir, rel[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close can change it. The parent is closed before the result is looked at, so
    // the failing return leaks nothing.
    int e = errno;
    ::close(dir);
    if (next < 0) return Fail(sysError("open", path, e));
    dir = next;
  }
  path = Cat(path, "/", rel.back());
  int fd = ::openat(dir, rel.back().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  int e = errno;
  ::close(dir);
  if (fd < 0) return Fail(sysError("open", path, e));
  return regular(fd, path);
}

}  // namespace velmo::desktop
