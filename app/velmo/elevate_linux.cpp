#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "velmo/elevate.h"
#include "velmo/install.h"

extern char** environ;

namespace velmo::startup {
namespace {

// pkexec's own exit codes.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;
// How long the prompt may stay unanswered.
constexpr auto kPromptLimit = std::chrono::minutes(15);

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The name the kernel keeps for a process (its program's file name).
std::string CommandName(pid_t pid) {
  std::ifstream in(Cat("/proc/", pid, "/stat"));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  return stat.substr(open + 1, close - open - 1);
}

// Runs pkexec and waits until the prompt is answered: pkexec turns into the
// program it starts, so a new name of the process means the elevated copy
// has started; an end before that is pkexec's own answer.
Result<void> RunPkexec(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (err) return Fail(Errc::IO, Cat("pkexec: ", std::strerror(err)));
  const std::string name = std::filesystem::path(argv[0]).filename().string().substr(0, 15);
  const auto deadline = std::chrono::steady_clock::now() + kPromptLimit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno != EINTR) return Fail(Errc::IO, Cat("pkexec: ", std::strerror(errno)));
    if (done == pid) {
      if (!WIFEXITED(status)) return Fail(Errc::IO, "pkexec: the elevated run was killed");
      int code = WEXITSTATUS(status);
      if (code == 0) return Ok();  // the elevated copy started and has already ended well
      if (code == kPkexecDismissed) return Fail(Cancelled());
      if (code == kPkexecRefused) return Fail(Errc::Permission, "pkexec: нет прав администратора");
      return Fail(Errc::IO, Cat("pkexec: ended with code ", code));
    }
    if (std::string now = CommandName(pid); done == 0 && !now.empty() && now != name) return Ok();
    if (std::chrono::steady_clock::now() > deadline) return Fail(Errc::Timeout, "pkexec: no answer to the prompt");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace


bool Elevated() { return ::geteuid() == 0; }

std::vector<std::string> PkexecArgv(const std::string& exe, const std::vector<std::string>& args,
                                    const std::function<std::optional<std::string>(const std::string&)>& env) {
  std::vector<std::string> argv{"pkexec", "/usr/bin/env"};
  if (auto d = env("DISPLAY")) argv.push_back("DISPLAY=" + *d);
  if (auto x = env("XAUTHORITY")) argv.push_back("XAUTHORITY=" + *x);
  else if (auto home = env("HOME"); home && std::filesystem::exists(*home + "/.Xauthority"))
    argv.push_back("XAUTHORITY=" + *home + "/.Xauthority");
  if (auto w = env("WAYLAND_DISPLAY")) {
    std::string path = *w;
    if (!path.starts_with("/")) {
      if (auto run = env("XDG_RUNTIME_DIR")) path = *run + "/" + path;
    }
    argv.push_back("WAYLAND_DISPLAY=" + path);
  }
  argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<void> Relaunch(const std::vector<std::string>& args, bool allowTask) {
  if (allowTask && RunningInstalled()) {
    // The start task's place: the installed copy, without the arguments.
    auto r = RunPkexec(PkexecArgv(InstalledExe(), {}, Getenv));
    if (r || IsCancelled(r.error())) return r;
  }
  std::string exe = OwnExe();
  if (exe.empty()) return Fail(Errc::NotFound, "не найден путь к программе");
  return RunPkexec(PkexecArgv(exe, args, Getenv));
}

}  // namespace velmo::startup
