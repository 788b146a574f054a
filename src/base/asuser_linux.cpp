/*
 * Starts a program detached from this process, if wanted under another account, and learns whether
 * its start worked. StartForUser picks the account and AccountOf looks it up; StartAs then builds
 * the arguments, environment and group list and forks twice, and the grandchild goes through Exec.
 * The one link back is a close-on-exec pipe: an errno on it is the step that failed, and its end
 * without data is taken as a start that went through.
 */
#include "base/asuser_linux.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/environ.h"
#include "base/errno_linux.h"
#include "base/strings.h"
#include "base/userdirs.h"

extern char** environ;

namespace velmo {
namespace {

// How long the start (fork to exec) may take.
constexpr auto kStartLimit = std::chrono::seconds(10);

// Only async-signal-safe calls from here on: the parent has threads.
[[noreturn]] void Exec(const std::optional<RunAs>& who, const std::vector<gid_t>& groups, int devnull, int report,
                       char* const* argv, char* const* envp, const char* dir) {
  // Holds the errno of the first step that failed; the later steps are skipped once it is set, so
  // the parent hears of the first cause.
  int err = 0;
  // A session of its own, so no terminal of root's is the program's: a
  // shell root started it from cannot be typed into from it.
  if (::setsid() < 0) err = errno;
  if (!err && (::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0)) err = errno;
  // Every other descriptor of root's is closed; the report pipe is
  // close-on-exec, so its end tells the parent the exec went through.
  if (!err) {
    // With the pipe at 5 this closes 3 to 4, and the next call closes 6 and up. With the pipe at 3
    // there is nothing below it to close, and the range 3 to 2 would be invalid.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
    ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
  }
  if (!err && who) {
    // The order matters: setting the groups and the gid needs root's rights, which setuid gives
    // up, so the uid goes last. Afterwards a setuid(0) that succeeds counts as a failure, unless
    // the account is root itself.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(who->Gid) != 0 || ::setuid(who->Uid) != 0)
      err = errno;
    else if (::getuid() != who->Uid || ::geteuid() != who->Uid || (who->Uid != 0 && ::setuid(0) == 0))
      err = EPERM;  // the rights were not dropped for good
  }
  // Done after the ids are changed, so the home is entered with the account's own rights. A home
  // that is missing or closed to it is no failure: the program then starts in "/".
  if (!err && (!dir || ::chdir(dir) != 0)) (void)::chdir("/");
  if (!err) {
    ::execve(argv[0], argv, envp);
    err = errno;
  }
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> EnvironmentFor(const RunAs& who,
                                        const std::function<std::optional<std::string>(const std::string&)>& env,
                                        bool hasRuntime) {
  std::vector<std::string> out{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + who.Home, "USER=" + who.Name,
                               "LOGNAME=" + who.Name};
  // Only these names are looked up in the caller's environment, so something like LD_PRELOAD
  // cannot slip through. A variable that is unset or empty is left out rather than passed on
  // empty.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "LANG", "LANGUAGE", "LC_ALL"})
    if (auto v = env(name); v && !v->empty()) out.push_back(Cat(name, "=", *v));
  if (hasRuntime) {
    const std::string run = Cat("/run/user/", who.Uid);
    out.push_back("XDG_RUNTIME_DIR=" + run);
    out.push_back(Cat("DBUS_SESSION_BUS_ADDRESS=unix:path=", run, "/bus"));
  }
  return out;
}

Result<RunAs> AccountOf(unsigned uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the buffer was too small: it doubles until the entry fits or it has reached 1
  // MiB.
  while ((rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // A uid without an entry gives rc 0 and a null found, so both are checked.
  if (rc != 0 || !found || !pw.pw_name) return Fail(Errc::NotFound, Cat("no account of user ", uid));
  // The strings of pw point into buf, which ends with this function, so they are copied here.
  RunAs who{.Uid = static_cast<unsigned>(pw.pw_uid), .Gid = static_cast<unsigned>(pw.pw_gid), .Name = pw.pw_name,
            .Home = pw.pw_dir ? pw.pw_dir : "/"};
  std::vector<gid_t> groups(32);
  int n = static_cast<int>(groups.size());
  // On a list too small, n comes back as the number needed. With 40 groups the first try at 32
  // fails, and the list grows to max(40, 64) = 64 entries; n must then be set to the new size
  // before the next try.
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0 && groups.size() < 65536) {
    groups.resize(std::max<std::size_t>(static_cast<std::size_t>(n), groups.size() * 2));
    n = static_cast<int>(groups.size());
  }
  for (int i = 0; i < n && i < static_cast<int>(groups.size()); ++i) who.Groups.push_back(groups[i]);
  return who;
}

// lstat does not follow a link, so a link at that name does not count as the folder, even when it
// leads to one.
bool HasRuntimeFolder(unsigned uid) {
  struct stat st{};
  return ::lstat(Cat("/run/user/", uid).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

std::optional<int> ExecReport(int report, std::chrono::milliseconds limit) {
  // Fixed once, so calls interrupted by signals do not stretch the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{report, POLLIN, 0};
    // poll takes a negative timeout as "wait for ever", so a limit that has run out skips the call
    // and counts as not ready.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    int err = 0;
    const ssize_t n = ::read(report, &err, sizeof err);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes only when every write end is closed, which is why StartAs closes its own
    // copy before it calls this.
    if (n == 0) return 0;
    if (n == sizeof err && err != 0) return err;
    return EIO;  // a report cut short, or unreadable
  }
}

Result<void> StartAs(const std::optional<RunAs>& who, const std::string& program,
                     const std::vector<std::string>& args) {
  if (!program.starts_with('/')) return Fail(Errc::Invalid, Cat("not an absolute path: ", Quote(program)));
  // Everything the child needs is made before the fork.
  std::vector<std::string> argvs{program};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argvs, which must not change from here on; the same
  // holds for envp and envs below.
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  std::vector<char*> envp;
  if (who) {
    envs = EnvironmentFor(*who, EnvValue, HasRuntimeFolder(who->Uid));
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<gid_t> groups;
  if (who) groups.assign(who->Groups.begin(), who->Groups.end());
  const char* dir = who ? who->Home.c_str() : nullptr;

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return Fail(FileError("open /dev/null", errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(devnull);
    return Fail(FileError("pipe", err));
  }
  pid_t child = ::fork();
  if (child == 0) {
    // The program's parent ends at once, so that nothing waits for the
    // program and it leaves no child of ours behind.
    if (::fork() == 0) Exec(who, groups, devnull, report[1], argv.data(), who ? envp.data() : environ, dir);
    ::_exit(0);
  }
  const int forkErr = errno;
  ::close(report[1]);
  ::close(devnull);
  if (child < 0) {
    ::close(report[0]);
    return Fail(FileError("fork", forkErr));
  }
  // Reaps the middle process, which exits right after its own fork, so the wait is short and no
  // zombie stays.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on the exec; an errno on it is the start's failure.
  const std::optional<int> err =
      ExecReport(report[0], std::chrono::duration_cast<std::chrono::milliseconds>(kStartLimit));
  ::close(report[0]);
  // Nothing is killed on a timeout: the program may still come up later.
  if (!err) return Fail(Errc::Timeout, Cat("start ", program, ": no word from the start"));
  if (*err != 0) return Fail(FileError(Cat("start ", program, who ? Cat(" as ", who->Name) : ""), *err));
  return Ok();
}

Result<void> StartForUser(const std::string& program, const std::vector<std::string>& args) {
  const auto owner = TheUserDirs().Owner;
  if (!owner || ::geteuid() != 0) return StartAs(std::nullopt, program, args);
  auto who = AccountOf(owner->first);
  // A failed lookup ends the start here; falling back to this process's own ids would run the
  // program as root.
  if (!who) return Fail(who.error());
  return StartAs(*who, program, args);
}

}  // namespace velmo
