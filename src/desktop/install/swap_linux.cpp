#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/errno_linux.h"
#include "base/heldir_linux.h"
#include "base/strings.h"
#include "desktop/install/swap.h"

namespace velmo::desktop {

namespace {

Error SysErr(std::string_view what, const std::string& path, int err) {
  return FileError(Cat(what, " ", path), err);
}

class LinuxSwapFiles : public SwapFiles {
 public:
  // Each path is reached without following a link planted on the way
  // (base/heldir_linux.h): a launcher lands in the user's folders.
  Result<void> Write(const std::string& path, std::string_view bytes, unsigned mode) override {
    auto held = HeldDir::OpenParent(path);
    if (!held) return std::unexpected(held.error());
    const auto& [dir, name] = *held;
    // A file left at this name (by us or anyone) is removed first, so that
    // the file is always our own new one: O_EXCL refuses links and files
    // another user slipped in meanwhile.
    if (auto r = dir.Remove(name); !r) return r;
    auto opened = dir.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    auto fail = [&](const char* what) {
      int err = errno;
      ::close(fd);
      ::unlinkat(dir.Fd(), name.c_str(), 0);
      return std::unexpected(SysErr(what, path, err));
    };
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
    if (::fsync(fd) != 0) return fail("sync");
    if (::close(fd) != 0) {
      int err = errno;
      ::unlinkat(dir.Fd(), name.c_str(), 0);
      return std::unexpected(SysErr("close", path, err));
    }
    return {};
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    auto a = HeldDir::OpenParent(from);
    if (!a) return std::unexpected(a.error());
    auto b = HeldDir::OpenParent(to);
    if (!b) return std::unexpected(b.error());
    if (::renameat(a->first.Fd(), a->second.c_str(), b->first.Fd(), b->second.c_str()) != 0)
      return std::unexpected(SysErr("rename", from, errno));
    return {};
  }
  Result<void> Remove(const std::string& path) override {
    auto held = HeldDir::OpenParent(path);
    if (!held) return held.error().Is(Errc::NotFound) ? Result<void>{} : std::unexpected(held.error());
    return held->first.Remove(held->second);
  }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
  // A running program holds its file open; a rename over the name leaves
  // that file to it and puts the new one in place at once.
  bool RenamesOverRunning() override { return true; }
  std::int64_t UnixNanos() override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
};

}  // namespace

std::shared_ptr<SwapFiles> NewLinuxSwapFiles() { return std::make_shared<LinuxSwapFiles>(); }

}  // namespace velmo::desktop
