// This system's adapter of System.
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/fdwait.h"
#include "base/readfile.h"
#include "base/strings.h"
#include "base/userdirs.h"
#include "desktop/core/paths.h"
#include "desktop/core/sys.h"

extern char** environ;

namespace velmo::desktop {

namespace {

// A file that cannot be opened and an empty one both give "", so callers test only for empty. It
// reads to the end of the stream instead of asking for the size first, because files under /proc
// report size 0.
std::string ReadSmall(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string BaseName(std::string_view p) {
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The path of the program pid runs, or "" when the link cannot be read, as for a process that is
// gone. readlink adds no terminator, so the text is built from n. Once the program's file is
// removed or replaced on disk, the kernel adds " (deleted)" to the link; those 10 characters are
// cut so that the name still compares equal.
std::string ExeOf(std::int64_t pid) {
  char buf[4096];
  std::string link = Cat("/proc/", pid, "/exe");
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string s(buf, static_cast<std::size_t>(n));
  if (s.ends_with(" (deleted)")) s.resize(s.size() - 10);
  return s;
}

// A value of a shell-style KEY=value file (os-release, user-dirs), quotes
// removed.
std::string ValueOf(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = TrimSpace(line);
    // The '=' must follow the key directly: a search for VERSION passes over VERSION_ID=12. The
    // size test before it keeps l[key.size()] inside the line.
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    std::string_view v = l.substr(key.size() + 1);
    // Takes off one matching pair of quotes; a value that is a lone quote mark stays as it is,
    // since it is shorter than 2.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "";
}

// The top bits of the first byte give the length n of a character, and the n - 1 bytes after it
// must look like 10xxxxxx. 0xD0 0xBF passes (0xD0 >> 5 is 6, so n is 2); a leading 0x8F fits no
// length, n is 0 and the text is refused. An empty text is valid.
bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Linux has no background-download policy: every call says so, and nothing
// is ever taken as set.
class Policyless final : public PolicyStore {
 public:
  Result<std::uint32_t> Get(const std::string&) override { return none(); }
  Result<void> Set(const std::string&, std::uint32_t) override { return none(); }
  Result<void> Delete(const std::string&) override { return none(); }

 private:
  static std::unexpected<Error> none() {
    return Fail(Errc::Unsupported, "background-download policy: not on this system");
  }
};

class LinuxSystem final : public System {
 public:
  explicit LinuxSystem(Logger log) : log_(std::move(log)) {}

  std::int64_t Pid() override { return ::getpid(); }

  // Compares file names without their directories and without regard to case, so a copy of the
  // program in another directory counts as the same one. A pid since taken over by some other
  // program gives false.
  bool Running(std::int64_t pid) override {
    if (pid <= 0) return false;
    std::string exe = ExeOf(pid);
    if (exe.empty()) return false;
    // The state letter stands two places after the ')' that closes the process name. The name may
    // hold a ')' itself, so the last one is searched: in "7 (sh) Z 1" it is at 5 and the state at
    // 7.
    std::string stat = ReadSmall(Cat("/proc/", pid, "/stat"));
    // A zombie has ended already.
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
      return false;
    return ToLower(BaseName(exe)) == ToLower(BaseName(ExeOf(::getpid())));
  }

  WallTime BootedAt() override {
    // CLOCK_BOOTTIME also counts time spent suspended, which CLOCK_MONOTONIC leaves out on Linux;
    // with the latter the start would seem to move later after each sleep.
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    auto up = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(up);
  }

  std::string HostName() override {
    // Zeroed, and one byte longer than gethostname is told, so the name ends in a zero even when
    // it is cut.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
  }

  // PRETTY_NAME wins; without it NAME=Debian and VERSION=12 give "Debian 12", and a file without
  // either name, or no file at all, gives "Linux".
  std::string OSName() override {
    std::string text = ReadSmall("/etc/os-release");
    if (text.empty()) text = ReadSmall("/usr/lib/os-release");
    std::string pretty = ValueOf(text, "PRETTY_NAME");
    if (!pretty.empty()) return pretty;
    std::string name = ValueOf(text, "NAME"), version = ValueOf(text, "VERSION");
    if (name.empty()) return "Linux";
    return version.empty() ? name : Cat(name, " ", version);
  }

  std::string UserDocuments() override {
    const UserDirs user = TheUserDirs();
    const std::string& home = user.Home;
    const std::string& conf = user.Config;
    // A file that cannot be read counts as an empty one and leads to the Documents folder under
    // home.
    auto dirs = ReadRegularFile(Join(conf, "user-dirs.dirs"), {.limit = 64 << 10});
    std::string v = ValueOf(dirs ? *dirs : "", "XDG_DOCUMENTS_DIR");
    // $HOME is the one variable expanded, and only at the start: with home /home/a, "$HOME/Papers"
    // becomes /home/a/Papers. Whatever is not an absolute path after this is dropped for the
    // default below.
    if (v.starts_with("$HOME/")) v = Join(home, v.substr(6));
    else if (v == "$HOME") v = home;
    if (!v.empty() && v[0] == '/') return v;
    return Join(home, "Documents");
  }

  std::vector<std::string> TraceArgs(const std::string& addr) override {
    return {"traceroute", "-n", "-m", "30", "-w", "0.8", addr};
  }
  std::vector<std::string> WiFiArgs() override { return {"iw", "dev"}; }
  std::vector<std::string> RouteArgs() override { return {"ip", "-4", "route", "show"}; }

  // Starts the child with its output and errors on one pipe, then waits on that pipe and on the
  // context together, and collects the exit status last. Output gathered before a failure is
  // returned beside the error.
  CommandResult Run(const Context& ctx, const std::vector<std::string>& argv) override {
    CommandResult out;
    if (argv.empty()) {
      out.error = Error(Errc::Invalid, "no command");
      return out;
    }
    int p[2];
    // O_CLOEXEC keeps both pipe ends out of other programs started meanwhile. The copies made by
    // dup2 on 1 and 2 do not carry the flag, so the child keeps those.
    if (::pipe2(p, O_CLOEXEC) != 0) {
      out.error = Error(Errc::IO, Cat("pipe: ", std::strerror(errno)));
      return out;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    // A command that reads its input gets the end of file at once instead of waiting for someone
    // to type.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The pointers lead into argv's own strings, which outlive the spawn; the closing nullptr
    // marks the end of the list.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so the message below is made from rc and not
    // from errno.
    int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ::close(p[0]);
      out.error = Error(Errc::NotFound, Cat("run ", argv[0], ": ", std::strerror(rc)));
      return out;
    }
    ContextFd cfd(ctx);
    bool killed = false;
    char buf[4096];
    // Runs until the end of the output, which read reports only when no process holds the write
    // end any more. That is why this process closed its own copy right after the spawn.
    for (;;) {
      pollfd fds[2] = {{p[0], POLLIN, 0}, {cfd.Fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // Killed once; the loop then goes on, to take what the child had already written to the
      // pipe.
      if (fds[1].revents && !killed) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the read
      // that then returns 0 is what ends the loop.
      if (fds[0].revents) {
        ssize_t got = ::read(p[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Past 1 MiB the bytes are dropped but still read, or the child would block on a full
        // pipe. The size is tested before the append, so the text can pass the mark by less than
        // one buffer.
        if (out.output.size() < (1u << 20)) out.output.append(buf, static_cast<std::size_t>(got));
      }
    }
    ::close(p[0]);
    int status = 0;
    // The child must be waited for on this path too when it was killed, or it would stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Asked first, since a child killed here also counts as ended by a signal. The code is that of
    // the context's error, or Cancelled when it reports none.
    if (killed) out.error = Error(ctx.Check() ? Errc::Cancelled : ctx.Check().error().Code(), Cat(argv[0], ": killed at the deadline"));
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) out.error = Error(Errc::IO, Cat(argv[0], ": exit status ", WEXITSTATUS(status)));
    else if (WIFSIGNALED(status)) out.error = Error(Errc::IO, Cat(argv[0], ": signal ", WTERMSIG(status)));
    return out;
  }

  // Valid UTF-8 is returned unchanged; anything else is read as CP866, and if that conversion
  // cannot be done the bytes come back as they were.
  std::string DecodeOEM(const std::string& bytes) override {
    if (ValidUTF8(bytes)) return bytes;
    iconv_t cd = ::iconv_open("UTF-8", "CP866");
    if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
    // A CP866 character takes at most 3 bytes in UTF-8. Six Cyrillic letters get 22 bytes of room
    // and use 12; oleft is then 10, and the resize below cuts to 12.
    std::string out(bytes.size() * 3 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t inleft = bytes.size();
    char* o = out.data();
    std::size_t oleft = out.size();
    std::size_t r = ::iconv(cd, &in, &inleft, &o, &oleft);
    ::iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) return bytes;
    out.resize(out.size() - oleft);
    return out;
  }

  Result<void> PowerShell(const Context&, const std::string&) override {
    log_.Info("no PowerShell on this system: the command is not run");
    return Fail(Errc::Unsupported, "powershell: not on this system");
  }

  // Returns a store that refuses each call, not nullptr, so callers here meet Unsupported errors.
  // The log line is written once however often the policy is asked for.
  PolicyStore* Policy() override {
    if (!said_) {
      said_ = true;
      log_.Info("no background-download policy on this system: updates are not throttled");
    }
    return &policy_;
  }

 private:
  Logger log_;
  Policyless policy_;
  std::atomic<bool> said_{false};
};

}  // namespace

std::shared_ptr<System> NewSystem(Logger log) { return std::make_shared<LinuxSystem>(std::move(log)); }

}  // namespace velmo::desktop
