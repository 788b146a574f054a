/*
 * Starts child processes and, through the ip command, builds namespaces and veth pairs. Spawn does
 * the forking: Run waits for the child and returns its output, while Process keeps it in the
 * background. Both pass output through a temporary file, so a child never blocks on a full pipe.
 * Netns puts "ip netns exec" before a command and hands it to the same functions; Do instead
 * enters the namespace on a thread of this process.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "testing/netns.h"

namespace velmo::testing {

namespace {

// Reads errno, so it has to be called before anything else changes it.
Error Errno(std::string what) { return Error(Errc::IO, Cat(what, ": ", std::strerror(errno))); }

// Forks and execs argv with stdout and stderr on out_fd (or /dev/null).
Result<pid_t> Spawn(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return Fail(Errc::Invalid, "empty command");
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which stay alive until the exec.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Errno("fork"));
  // The child moves into a process group of its own, so that a kill of -pid also reaches what it
  // has started.
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    if (out_fd >= 0) {
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
    }
    ::setpgid(0, 0);
    // The child gets only its standard streams: a socket of the test left
    // open across the exec would count as the child's own.
    ::close_range(3, ~0U, 0);
    ::execvp(args[0], args.data());
    // Reached only when the exec failed. The message goes to the output file if there is one, and
    // _exit skips the exit handlers copied from the parent.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  // A failed exec is not seen here: the pid is valid and waiting for it gives status 127.
  return pid;
}

int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A process ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Waits for pid at most timeout; the decoded status, or Timeout.
Result<int> WaitPid(pid_t pid, Duration timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // Looked at before the deadline, so a process that has already ended is reported even with a
    // zero timeout.
    if (r == pid) return DecodeStatus(st);
    if (r < 0 && errno != EINTR) return Fail(Errno("waitpid"));
    if (std::chrono::steady_clock::now() >= until) return Fail(Errc::Timeout, "process did not end in time");
    std::this_thread::sleep_for(pause);
    // The pauses go 1, 2, 4, 8, 16 and then stay at 32 ms: short commands return quickly and long
    // ones are polled less.
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
}

std::string TempPath() {
  char tmpl[] = "/tmp/velmo-test-XXXXXX";
  int fd = ::mkstemp(tmpl);
  // The file stays, which keeps the name taken; callers open it again by path.
  if (fd >= 0) ::close(fd);
  return tmpl;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool CanUseNetns() {
  if (::geteuid() != 0) return false;
  auto r = Run({"ip", "netns", "list"}, std::chrono::seconds(10));
  // If ip is not installed the status is 127, so this is false.
  return r && r->status == 0;
}

std::string UniqueName(std::string_view tag, int n) {
  std::string s = Cat(tag, static_cast<long>(::getpid()));
  if (n > 0) s = Cat(s, "-", n);
  // Cuts from the front, because the end tells names apart: "test1234567-12345" has 17 characters
  // and becomes "st1234567-12345".
  if (s.size() > 15) s = s.substr(s.size() - 15);
  return s;
}

Result<CommandResult> Run(const std::vector<std::string>& argv, Duration timeout) {
  std::string path = TempPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open output file"));
  auto pid = Spawn(argv, fd);
  ::close(fd);
  if (!pid) {
    ::unlink(path.c_str());
    return Fail(pid.error());
  }
  auto st = WaitPid(*pid, timeout);
  // The second kill reaches the child itself should it not have its own group yet; the last wait
  // reaps it.
  if (!st) {
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    (void)WaitPid(*pid, std::chrono::seconds(5));
  }
  // Read after the wait and any kill, so a timeout error also holds what the command had written.
  CommandResult out{st ? *st : -1, ReadFile(path)};
  ::unlink(path.c_str());
  if (!st) return Fail(Error::Wrap(Cat(argv[0], " (", Quote(out.output), ")"), st.error()));
  return out;
}

Result<std::string> RunOk(const std::vector<std::string>& argv, Duration timeout) {
  auto r = Run(argv, timeout);
  if (!r) return Fail(r.error());
  if (r->status != 0) {
    std::string cmd;
    for (auto& a : argv) cmd = cmd.empty() ? a : Cat(cmd, " ", a);
    return Fail(Errc::IO, Cat(cmd, ": exit status ", r->status, ": ", TrimSpace(r->output)));
  }
  return r->output;
}

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv) {
  std::unique_ptr<Process> p(new Process());
  p->out_path_ = TempPath();
  int fd = ::open(p->out_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open output file"));
  auto pid = Spawn(argv, fd);
  ::close(fd);
  // p's destructor removes the output file; pid_ is still -1, so it signals nothing.
  if (!pid) return Fail(pid.error());
  p->pid_ = *pid;
  return p;
}

bool Process::Running() {
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // This waitpid reaps the process, so the status has to be kept here: a later waitpid could not
  // get it again.
  if (r == pid_) {
    reaped_ = true;
    status_ = DecodeStatus(st);
    return false;
  }
  return r == 0;
}

// After a timeout reaped_ stays false, so the process can be waited for or stopped again.
Result<int> Process::Wait(Duration timeout) {
  if (reaped_) return status_;
  auto st = WaitPid(pid_, timeout);
  if (st) {
    reaped_ = true;
    status_ = *st;
  }
  return st;
}

Result<int> Process::Stop(int sig, Duration timeout) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (reaped_) return status_;
  ::kill(pid_, sig);
  return Wait(timeout);
}

std::string Process::Output() const { return ReadFile(out_path_); }

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    // SIGTERM first, so the process can clean up; SIGKILL follows only if it has not ended within
    // 2 s.
    if (!Stop(SIGTERM, std::chrono::seconds(2))) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      (void)Wait(std::chrono::seconds(5));
    }
  }
  // Children the process left in its group (ip netns exec forks nothing, but
  // a shell might) go too.
  if (pid_ > 0) ::kill(-pid_, SIGKILL);
  if (!out_path_.empty()) ::unlink(out_path_.c_str());
}

Result<std::unique_ptr<Netns>> Netns::Create(const std::string& name) {
  // A namespace left over from an earlier crashed run of the same pid.
  (void)testing::Run({"ip", "netns", "del", name}, std::chrono::seconds(10));
  if (auto r = testing::RunOk({"ip", "netns", "add", name}); !r) return Fail(r.error());
  std::unique_ptr<Netns> ns(new Netns(name));
  // A new namespace has its loopback down. ns already owns the namespace, so a failure here
  // removes it again.
  if (auto r = ns->RunOk({"ip", "link", "set", "lo", "up"}); !r) return Fail(r.error());
  return ns;
}

Netns::~Netns() { (void)testing::Run({"ip", "netns", "del", name_}, std::chrono::seconds(10)); }

std::vector<std::string> Netns::Cmd(const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

Result<CommandResult> Netns::Run(const std::vector<std::string>& argv, Duration timeout) const {
  // The qualifier is needed: inside the class, Run names the member.
  return testing::Run(Cmd(argv), timeout);
}

Result<std::string> Netns::RunOk(const std::vector<std::string>& argv, Duration timeout) const {
  return testing::RunOk(Cmd(argv), timeout);
}

Result<std::unique_ptr<Process>> Netns::Start(const std::vector<std::string>& argv) const {
  return Process::Start(Cmd(argv));
}

// Uses a thread of its own because setns moves only the calling thread, so the caller stays where
// it was. If the namespace cannot be entered, fn does not run and the error is returned. fn must
// not throw, since an exception leaving a thread ends the program.
Result<void> Netns::Do(const std::function<void()>& fn) const {
  Result<void> res;
  std::thread t([&] {
    int fd = ::open(Cat("/var/run/netns/", name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      res = Fail(Errno(Cat("open namespace ", name_)));
      return;
    }
    if (::setns(fd, CLONE_NEWNET) != 0) {
      res = Fail(Errno(Cat("enter namespace ", name_)));
      ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  // The join also makes it sound for the lambda to hold references to res and fn.
  t.join();
  return res;
}

Result<std::unique_ptr<Veth>> Veth::Create(const Netns& a, const std::string& a_name, const std::string& a_addr,
                                          const Netns& b, const std::string& b_name, const std::string& b_addr) {
  // Both ends are created straight in their namespaces, so their names cannot clash with
  // interfaces in the caller's.
  if (auto r = RunOk({"ip", "link", "add", a_name, "netns", a.Name(), "type", "veth", "peer", "name", b_name, "netns",
                      b.Name()});
      !r)
    return Fail(r.error());
  // From here v owns the pair, and a failure below removes it.
  std::unique_ptr<Veth> v(new Veth(a, a_name));
  struct End {
    const Netns& ns;
    const std::string& name;
    const std::string& addr;
  };
  for (const End& e : {End{a, a_name, a_addr}, End{b, b_name, b_addr}}) {
    if (!e.addr.empty()) {
      // IPv6 addresses skip duplicate address detection so they work at once.
      std::vector<std::string> cmd = {"ip", "addr", "add", e.addr, "dev", e.name};
      if (e.addr.find(':') != std::string::npos) cmd.push_back("nodad");
      if (auto r = e.ns.RunOk(cmd); !r) return Fail(r.error());
    }
    if (auto r = e.ns.RunOk({"ip", "link", "set", e.name, "up"}); !r) return Fail(r.error());
  }
  return v;
}

// Uses the kept namespace name, not the Netns object. If the namespace has gone already, the
// command fails and that is ignored.
Veth::~Veth() { (void)Run({"ip", "netns", "exec", ns_, "ip", "link", "del", name_}, std::chrono::seconds(10)); }

}  // namespace velmo::testing
