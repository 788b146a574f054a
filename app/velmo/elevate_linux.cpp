#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "velmo/elevate.h"
#include "velmo/install.h"

extern char** environ;

namespace velmo::startup {
namespace {

// pkexec's own exit codes.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

Result<int> RunPkexec(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ);
  if (err) return Fail(Errc::IO, Cat("pkexec: ", std::strerror(err)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return Fail(Errc::IO, Cat("pkexec: ", std::strerror(errno)));
  if (!WIFEXITED(status)) return Fail(Errc::IO, "pkexec: the elevated run was killed");
  int code = WEXITSTATUS(status);
  if (code == kPkexecDismissed) return Fail(Cancelled());
  if (code == kPkexecRefused) return Fail(Errc::Permission, "pkexec: нет прав администратора");
  return code;
}

}  // namespace

Error Cancelled() { return Error(Errc::Cancelled, "cancelled"); }
bool IsCancelled(const Error& e) { return e.Code() == Errc::Cancelled; }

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
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<int> Relaunch(const std::vector<std::string>& args, bool allowTask) {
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
