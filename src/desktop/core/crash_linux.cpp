#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "base/strings.h"
#include "desktop/core/crash.h"
#include "desktop/core/files_linux.h"
#include "desktop/core/login_watch.h"

namespace velmo::desktop {
namespace {

std::atomic<int> g_crash_fd{-1};
std::atomic<bool> g_crashing{false};
std::terminate_handler g_prev_terminate = nullptr;

void Put(int fd, const char* s, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}
void Put(int fd, const char* s) { Put(fd, s, std::strlen(s)); }

void PutHex(int fd, std::uintptr_t v) {
  char buf[2 + 2 * sizeof v + 1];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  do {
    buf[--i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v && i > 2);
  buf[--i] = 'x';
  buf[--i] = '0';
  Put(fd, buf + i);
}

// One frame a line: the demangled function and its offset, or the module and
// its offset where there is no symbol.
void PutStack(int fd, int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  Put(fd, "stack:\n");
  for (int i = skip; i < n; ++i) {
    Dl_info info{};
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (::dladdr(frames[i], &info) && info.dli_sname) {
      int status = 0;
      char* name = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      Put(fd, status == 0 && name ? name : info.dli_sname);
      std::free(name);
      Put(fd, " +");
      PutHex(fd, pc - reinterpret_cast<std::uintptr_t>(info.dli_saddr));
    } else if (info.dli_fname) {
      const char* base = std::strrchr(info.dli_fname, '/');
      Put(fd, base ? base + 1 : info.dli_fname);
      Put(fd, " +");
      PutHex(fd, pc - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
    } else {
      PutHex(fd, pc);
    }
    Put(fd, "\n");
  }
  Put(fd, "\n");
}

void PutThread(int fd) {
  Put(fd, " thread ");
  char buf[24];
  auto tid = static_cast<std::uint64_t>(::gettid());
  int i = sizeof buf - 1;
  buf[i] = '\0';
  do {
    buf[--i] = static_cast<char>('0' + tid % 10);
    tid /= 10;
  } while (tid && i > 0);
  Put(fd, buf + i);
}

void OnTerminate() {
  int fd = g_crash_fd.load();
  if (fd >= 0 && !g_crashing.exchange(true)) {
    Put(fd, "fatal: terminate called");
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Put(fd, " after an uncaught ");
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status);
        Put(fd, status == 0 && name ? name : typeid(ex).name());
        std::free(name);
        Put(fd, ": ");
        Put(fd, ex.what());
      } catch (...) {
        Put(fd, " after an uncaught exception");
      }
    }
    PutThread(fd);
    Put(fd, "\n");
    PutStack(fd, 1);
  }
  std::abort();
}

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void OnSignal(int sig, siginfo_t* info, void*) {
  int fd = g_crash_fd.load();
  if (fd >= 0 && !g_crashing.exchange(true)) {
    Put(fd, "fatal: signal ");
    const char* name = sigabbrev_np(sig);
    Put(fd, name ? name : "?");
    if (sig != SIGABRT) {
      Put(fd, " at address ");
      PutHex(fd, reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    PutThread(fd);
    Put(fd, "\n");
    PutStack(fd, 1);
  }
  // Ends the program the way the signal would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

Result<void> CaptureCrashes(const std::string& path) {
  // Without blocking, a link or anything but a regular file: a FIFO in its
  // place would hold up the start.
  auto opened = OpenAppendOnly(path);
  if (!opened) return Fail(opened.error());
  int fd = *opened;
  // The frame walker loads its library on first use; do that now, not in a
  // signal handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  int old = g_crash_fd.exchange(fd);
  if (old >= 0) ::close(old);
  static std::once_flag once;
  std::call_once(once, [] {
    g_prev_terminate = std::set_terminate(OnTerminate);
    // Handlers run on an alternate stack, so that a stack overflow is caught.
    static char alt[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof alt;
    (void)::sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int s : kFatal) ::sigaction(s, &sa, nullptr);
  });
  return Ok();
}

namespace {

std::mutex g_end_mu;
std::function<void(const std::string&)> g_end_cb;
std::function<bool(std::int64_t)> g_from_session;
int g_end_pipe[2] = {-1, -1};
// Set once the login manager has told how the session ends: the SIGTERM
// that follows then only ends the program.
std::atomic<bool> g_login_told{false};
// Lives as long as the process: never destroyed, so that no exit path
// (a forked child's included) waits for its thread.
LoginWatch* g_login = nullptr;

void FromLogin(const std::string& how) {
  g_login_told = true;
  std::function<void(const std::string&)> f;
  {
    std::lock_guard lk(g_end_mu);
    f = g_end_cb;
  }
  if (f) f(how);
}

void OnTerm(int, siginfo_t* info, void*) {
  std::int32_t sender = info ? info->si_pid : 0;
  (void)!::write(g_end_pipe[1], &sender, sizeof sender);
}

// The service manager (process 1, or the user's own manager) stops the
// session's processes with SIGTERM; anyone else's SIGTERM is a kill.
bool FromServiceManager(std::int64_t pid) {
  if (pid == 1) return true;
  if (pid <= 0) return false;
  std::string path = Cat("/proc/", pid, "/comm");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  std::string comm(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm == "systemd";
}

}  // namespace

// Here the login manager on the system bus and the service manager's SIGTERM
// tell that the session ends.
const SessionEndLines kSessionEndLines = {
    .watchFailed = "watching for the end of the login session (login manager, service manager)",
    .notHere = "no login manager on this system: Velmo will not tell a sign-out from a shutdown, the service "
               "manager's SIGTERM alone marks the end of the session",
    .ends = "the login session ends, Velmo goes with it",
};

Result<void> WatchSessionEnd(std::function<void(const std::string& how)> cb) {
  {
    std::lock_guard lk(g_end_mu);
    g_end_cb = std::move(cb);
  }
  static Result<void> outcome = []() -> Result<void> {
    if (::pipe2(g_end_pipe, O_CLOEXEC) != 0) return Fail(Errc::IO, Cat("pipe: ", std::strerror(errno)));
    std::thread([] {
      std::int32_t sender = 0;
      for (;;) {
        ssize_t n = ::read(g_end_pipe[0], &sender, sizeof sender);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof sender)) return;
        std::function<void(const std::string&)> f;
        std::function<bool(std::int64_t)> from;
        {
          std::lock_guard lk(g_end_mu);
          f = g_end_cb;
          from = g_from_session;
        }
        if (f && !g_login_told && (from ? from(sender) : FromServiceManager(sender))) f("shutdown");
        // The session ends; so does the program, as the signal asks.
        ::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
      }
    }).detach();
    struct sigaction sa{};
    sa.sa_sigaction = OnTerm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    if (::sigaction(SIGTERM, &sa, nullptr) != 0) return Fail(Errc::IO, Cat("watch SIGTERM: ", std::strerror(errno)));
    // The login manager tells shutdown from sign-out, and says it before the
    // SIGTERM; without it the SIGTERM alone still counts.
    auto login = WatchLogin({}, FromLogin);
    if (!login) return Fail("login manager", login.error());
    g_login = login->release();
    return Ok();
  }();
  return outcome;
}

void SetSessionEndSenders(std::function<bool(std::int64_t pid)> from_session) {
  std::lock_guard lk(g_end_mu);
  g_from_session = std::move(from_session);
}

}  // namespace velmo::desktop
