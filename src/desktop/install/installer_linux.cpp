#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/heldir_linux.h"
#include "base/strings.h"
#include "base/userdirs.h"
#include "desktop/install/installer.h"
#include "desktop/core/paths.h"
#include "desktop/install/spawn_linux.h"
#include "desktop/core/texts.h"
#include "device/fs.h"

namespace velmo::desktop {

namespace {

class LinuxInstallSystem : public InstallSystem {
 public:
  explicit LinuxInstallSystem(LinuxInstallPaths p) : p_(std::move(p)), files_(NewLinuxSwapFiles()) {}

  std::string DefaultDir() override { return p_.DefaultDir; }
  std::string ExeName() override { return "velmo"; }
  Result<std::string> OwnExe() override {
    if (!p_.OwnExe.empty()) return p_.OwnExe;
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return Fail(Errc::NotFound, "the program's own file is unknown");
    return std::string(buf, static_cast<std::size_t>(n));
  }
  Result<std::string> ReadOwnExe() override {
    if (!p_.OwnExe.empty()) return Read(p_.OwnExe);
    // The link opens the file this process runs from, whatever its name
    // now is and whatever lies at that name.
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Errc::NotFound, Cat("the program's own file: ", std::strerror(errno)));
    std::string out;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return Fail(Errc::IO, Cat("read the program's own file: ", std::strerror(err)));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }
  Result<std::string> Read(const std::string& path) override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(Errc::IO, Cat("read ", path, ": ", std::strerror(errno)));
    std::string s((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return Fail(Errc::IO, Cat("read ", path));
    return s;
  }
  bool Exists(const std::string& path) override {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
  }
  // The install folder holds a program that runs as root: whoever made it
  // before, it becomes ours and writable by us alone, and what another left
  // in it goes. A link in its place or higher up is refused, and so is a
  // folder above it that another user could change (move the install folder
  // aside and put their own in its place).
  Result<void> MakeDirs(const std::string& dir) override {
    if (auto r = SafeAncestors(dir); !r) return r;
    if (auto r = MakeFolders(dir); !r) return r;
    if (auto r = SafeAncestors(dir); !r) return r;  // made meanwhile by another?
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(Errc::Permission, Cat("open ", dir, ": ", std::strerror(errno)));
    struct stat st{};
    // Another's folder, or one others could write in: what is not ours goes.
    const bool taken = ::fstat(fd, &st) == 0 && (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)));
    bool ok = ::fstat(fd, &st) == 0 && (st.st_uid == ::geteuid() || ::fchown(fd, ::geteuid(), ::getegid()) == 0) &&
              ::fchmod(fd, 0755) == 0;
    int err = errno;
    if (ok && taken) RemoveForeign(fd);
    ::close(fd);
    if (!ok) return Fail(Errc::Permission, Cat("take ", dir, ": ", std::strerror(err)));
    return {};
  }
  std::vector<std::string> List(const std::string& dir) override {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      if (!it->is_directory()) out.push_back(it->path().filename().string());
    return out;
  }
  Result<void> RemoveEmptyDir(const std::string& dir) override {
    if (::rmdir(dir.c_str()) != 0) return Fail(Errc::IO, Cat("rmdir ", dir, ": ", std::strerror(errno)));
    return {};
  }
  SwapFiles& Files() override { return *files_; }
  Result<std::vector<std::string>> WriteLaunchers(const std::string& exe, const std::string& dir,
                                                  bool desktop) override {
    auto entry = DesktopEntry(exe, dir);
    if (!entry) return std::unexpected(entry.error());
    std::vector<std::string> made;
    std::vector<std::string> dirs = {p_.MenuDir};
    if (desktop && !p_.DesktopDir.empty()) dirs.push_back(p_.DesktopDir);
    for (const auto& d : dirs) {
      const bool user = d == p_.DesktopDir;
      const char* what = user ? texts::kDesktopShortcut : texts::kMenuShortcut;
      if (!user)
        if (auto r = MakeFolders(d); !r) return Fail(what, r.error());
      auto held = user ? UserFolder(d) : HeldDir::Open(d);
      if (!held) return Fail(what, held.error());
      if (auto w = held->Replace("velmo.desktop", *entry, 0755, user ? p_.Owner : std::nullopt); !w)
        return Fail(what, w.error());
      made.push_back(JoinPath(d, "velmo.desktop"));
    }
    return made;
  }
  std::optional<InstallRecord> ReadRecord() override {
    auto text = Read(p_.Record);
    if (!text) return std::nullopt;
    auto r = DecodeInstallRecord(*text);
    if (!r) return std::nullopt;
    return *r;
  }
  Result<void> WriteRecord(const InstallRecord& r) override {
    if (auto w = device::WriteFileDurably(p_.Record, EncodeInstallRecord(r)); !w)
      return Fail(texts::kInstallRecord, w.error());
    return {};
  }
  Result<void> RemoveRecord() override { return files_->Remove(p_.Record); }
  void StopOtherCopies(const std::string& exe) override {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      pid_t pid = static_cast<pid_t>(std::stol(name));
      if (pid == ::getpid()) continue;
      std::error_code e2;
      auto target = std::filesystem::read_symlink(it->path() / "exe", e2);
      if (!e2 && target.string() == exe) Stop(pid);
    }
  }
  // Asks the copy to end and waits for its end at most 5 s; one that is
  // still there then is killed (and waited for a moment more).
  static void Stop(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // gone already
    if (::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) == 0 && ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0)
        ::poll(&p, 1, 1000);
    }
    ::close(fd);
  }
  Result<void> Start(const std::vector<std::string>& args) override { return StartProgram(args); }
  void ClearRunMark() override {
    if (!p_.RunMark.empty()) (void)files_->Remove(p_.RunMark);
  }
  Result<void> EnsureStartTask(const std::string& exe, const std::string& dir, bool force) override {
    if (p_.Autostart.empty()) return {};
    if (!force && Exists(p_.Autostart)) return {};
    auto entry = AutostartEntry(exe, dir);
    if (!entry) return std::unexpected(entry.error());
    auto held = UserFolder(DirOf(p_.Autostart));
    if (!held) return Fail(held.error());
    return held->Replace(p_.Autostart.substr(p_.Autostart.rfind('/') + 1), *entry, 0644, p_.Owner);
  }
  void RemoveStartTasks() override {
    if (!p_.Autostart.empty()) (void)files_->Remove(p_.Autostart);
  }
  // The running program keeps its file open; the name goes at once.
  Result<void> RemoveSetup(const std::string& path) override { return files_->Remove(path); }
  Result<std::string> InstallFolder(std::string_view text) override { return LinuxInstallPath(text); }
  bool HasDesktopLauncher() override {
    return !p_.DesktopDir.empty() && Exists(JoinPath(p_.DesktopDir, "velmo.desktop"));
  }

 private:
  // Each folder above dir that exists: no link, owned by root or us, and not
  // writable by a group or others unless sticky (as /tmp is: there no one
  // moves an entry of another's).
  static Result<void> SafeAncestors(const std::string& dir) {
    if (dir.empty() || dir[0] != '/') return Fail(Errc::Invalid, Cat(texts::kNotADiskFolder));
    std::vector<std::string> ups{"/"};
    for (std::size_t i = 1; i <= dir.size(); ++i)
      if ((i == dir.size() || dir[i] == '/') && dir[i - 1] != '/') ups.push_back(dir.substr(0, i));
    for (const std::string& up : ups) {
      const bool last = up == dir;
      struct stat st{};
      if (::lstat(up.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return Fail(Errc::IO, Cat("stat ", up, ": ", std::strerror(errno)));
      }
      if (S_ISLNK(st.st_mode)) return Fail(Errc::Permission, Cat(texts::kLinkInPath, up));
      if (last) return {};
      const bool sticky = st.st_mode & S_ISVTX;
      const bool foreign = st.st_uid != 0 && st.st_uid != ::geteuid();
      const bool shared = !sticky && ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0));
      if (!S_ISDIR(st.st_mode) || foreign || shared) return Fail(Errc::Permission, Cat(texts::kUnsafeAncestor, up));
    }
    return {};
  }

  // Removes the entries of the folder open at fd that another user owns.
  // All by handle, never by path, and no link is followed: the owner of a
  // tree may still change it while it goes.
  static void RemoveForeign(int fd) {
    for (const std::string& name : NamesIn(fd)) {
      struct stat st{};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid()) continue;
      RemoveTreeAt(fd, name);
    }
  }

  // A folder of the user's, reached and made (for the user alone) without
  // following a link the user planted on the way.
  Result<HeldDir> UserFolder(const std::string& dir) const {
    return HeldDir::Open(dir, MakeMissing{.mode = 0700, .owner = p_.Owner});
  }

  static Result<void> MakeFolders(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Fail(Errc::IO, Cat("mkdir ", dir, ": ", ec.message()));
    return {};
  }

  LinuxInstallPaths p_;
  std::shared_ptr<SwapFiles> files_;
};

}  // namespace

LinuxInstallPaths DefaultLinuxInstallPaths() {
  LinuxInstallPaths p;
  const Paths user = DefaultPaths();
  p.RunMark = Join(DirOf(user.Log), "running.json");
  // The per-user folder's parent is the user's configuration folder.
  p.Autostart = Join(Join(DirOf(user.Dir), "autostart"), "velmo.desktop");
  const UserDirs dirs = TheUserDirs();
  if (const std::string& h = dirs.Home; !h.empty() && h[0] == '/') p.DesktopDir = Join(h, "Desktop");
  p.Owner = dirs.Owner;
  return p;
}

std::shared_ptr<InstallSystem> NewLinuxInstallSystem(LinuxInstallPaths paths) {
  return std::make_shared<LinuxInstallSystem>(std::move(paths));
}

}  // namespace velmo::desktop
