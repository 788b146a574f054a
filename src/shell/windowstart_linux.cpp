// Starting the window's process as the user the program serves: the
// program's own file (the one this process runs, which only administrators
// can change), the account's ids, groups and environment (base/asuser_linux.h),
// a session of its own without a terminal, the socket as descriptor
// kWindowFd and /dev/null on 0 to 2, nothing else of ours. It dies with the
// thread that started it (the program's main thread), and leaves when the
// socket closes.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/environ.h"
#include "base/errno_linux.h"
#include "base/strings.h"
#include "shell/window_linux.h"

namespace velmo::shell {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);

// Only async-signal-safe calls: the program has threads.
[[noreturn]] void Become(const RunAs& who, const std::vector<gid_t>& groups, pid_t parent, int sock, int devnull,
                         int report, const char* exe, char* const* argv, char* const* envp) {
  int err = 0;
  // Out of the way of the descriptors the window gets.
  int s = ::fcntl(sock, F_DUPFD_CLOEXEC, 10), r = ::fcntl(report, F_DUPFD_CLOEXEC, 10);
  if (s < 0 || r < 0) err = errno;
  if (!err && (::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0 || ::dup2(s, kWindowFd) < 0))
    err = errno;
  if (!err) {
    // The report pipe closes on the exec; everything else but the socket
    // closes now.
    ::close_range(kWindowFd + 1, static_cast<unsigned>(r - 1), 0);
    ::close_range(static_cast<unsigned>(r + 1), ~0U, 0);
  }
  if (!err && ::setsid() < 0) err = errno;
  if (!err) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(who.Gid) != 0 || ::setuid(who.Uid) != 0)
      err = errno;
    else if (::getuid() != who.Uid || ::geteuid() != who.Uid || (who.Uid != 0 && ::setuid(0) == 0))
      err = EPERM;  // the rights were not dropped for good
  }
  // Set after the ids changed, which clears it; a parent gone before that
  // has no window to leave.
  if (!err && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) err = ESRCH;
  if (!err) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    if (::chdir(who.Home.c_str()) != 0) (void)::chdir("/");
    ::execve(exe, argv, envp);
    err = errno;
  }
  (void)!::write(r >= 0 ? r : report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Result<Started> StartWindowProcess(const RunAs& who) {
  // The program's file by its name, so that the window's process has the
  // program's name; one replaced since the start is taken as it was.
  std::string exe(4096, '\0');
  ssize_t len = ::readlink("/proc/self/exe", exe.data(), exe.size());
  exe.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
  if (exe.empty() || !exe.starts_with('/') || exe.ends_with(" (deleted)")) exe = "/proc/self/exe";
  std::vector<std::string> argvs{"velmo", std::string(kWindowProcessFlag)};
  std::vector<char*> argv;
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs = EnvironmentFor(who, EnvValue, HasRuntimeFolder(who.Uid));
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<gid_t> groups(who.Groups.begin(), who.Groups.end());

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(FileError("socketpair", errno));
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int report[2] = {-1, -1};
  if (devnull < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    for (int fd : {sv[0], sv[1], devnull}) if (fd >= 0) ::close(fd);
    return Fail(FileError("pipe", err));
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) Become(who, groups, parent, sv[1], devnull, report[1], exe.c_str(), argv.data(), envp.data());
  const int forkErr = errno;
  for (int fd : {sv[1], devnull, report[1]}) ::close(fd);
  if (child < 0) {
    ::close(sv[0]);
    ::close(report[0]);
    return Fail(FileError("fork", forkErr));
  }
  const std::optional<int> err =
      ExecReport(report[0], std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  ::close(report[0]);
  if (err != 0) {
    ::close(sv[0]);
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!err) return Fail(Errc::Timeout, "start the window's process: no word from the start");
    return Fail(FileError(Cat("start the window's process as ", who.Name), *err));
  }
  return Started{.pid = child, .fd = sv[0]};
}

}  // namespace velmo::shell
