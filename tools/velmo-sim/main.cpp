// velmo-sim: see kUsage.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/log.h"
#include "base/strings.h"
#include "httpserver.h"
#include "release.h"
#include "scenario.h"
#include "service.h"
#include "topology_linux.h"

using namespace velmo;
using namespace velmo::sim;

namespace {

const char* const kUsage = R"(usage: velmo-sim --scenario FILE [OPTION]... [-- COMMAND [ARG]...]
       velmo-sim --check FILE
       velmo-sim --clean

Plays the service and its edges inside network namespaces of its own, as
the scenario FILE describes (see README.md), until SIGINT or SIGTERM, or,
with a COMMAND, until that command ends: it then runs inside the client
namespace with VELMO_SIM_API (the API's base address), VELMO_SIM_NETNS (the
client namespace) and VELMO_SIM_INFO (with --info) in its environment, and
its exit status becomes the simulator's. Needs root. Prints "velmo-sim: ready
api=URL client=NETNS" once everything runs. Everything it made is removed when
it ends.

  --scenario FILE     the scenario (JSON)
  --record FILE       write every API request as one JSON line to FILE
  --info FILE         write the simulator's information document to FILE
  --control ADDR      also serve the API and /sim/ control calls on ADDR
                      (host:port, port 0 picks one) in the caller's namespace
  --wg PATH           the tunnel daemon (default: velmo-wg beside this program)
  --echo PATH         the echo responder (default: velmo-echo beside this program)
  --die-with-parent   end (and clean up) when the parent process ends
  --verbose           log more to standard error
  --check FILE        only read and check a scenario
  --release FILE      also publish FILE as the program's release under
                      /download/ (manifest, file, signature by a key made
                      for the run); without --scenario only that, no root
                      needed. Prints "velmo-sim: release base=URL key=KEY"
  --release-version V the published release's version (default 99.0)
  --release-addr ADDR where the release files are served (default
                      127.0.0.1:0)
  --clean             remove what simulators that died left behind
)";

class StderrSink final : public Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lk(mu_);
    std::fwrite(record.data(), 1, record.size(), stderr);
  }

 private:
  std::mutex mu_;
};

std::string ReadFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string FindTool(const std::string& name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto dir = self.parent_path();
    for (auto cand : {dir / name, dir.parent_path() / name / name})
      if (::access(cand.c_str(), X_OK) == 0) return cand.string();
  }
  return name;  // from PATH
}

struct Flags {
  std::string scenario, record, info, control, wg, echo, check;
  std::string release, release_version = "99.0", release_addr = "127.0.0.1:0";
  bool clean = false, die_with_parent = false, verbose = false, help = false;
  std::vector<std::string> command;
};

Result<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      for (int j = i + 1; j < argc; ++j) f.command.push_back(argv[j]);
      if (f.command.empty()) return Fail(Errc::Invalid, "-- needs a command");
      break;
    }
    if (a.starts_with("--")) a.erase(0, 1);
    auto value = [&](std::string& out) -> Result<void> {
      if (i + 1 >= argc) return Fail(Errc::Invalid, Cat("flag ", argv[i], " needs a value"));
      out = argv[++i];
      return Ok();
    };
    Result<void> r;
    if (a == "-scenario") r = value(f.scenario);
    else if (a == "-record") r = value(f.record);
    else if (a == "-info") r = value(f.info);
    else if (a == "-control") r = value(f.control);
    else if (a == "-wg") r = value(f.wg);
    else if (a == "-echo") r = value(f.echo);
    else if (a == "-check") r = value(f.check);
    else if (a == "-release") r = value(f.release);
    else if (a == "-release-version") r = value(f.release_version);
    else if (a == "-release-addr") r = value(f.release_addr);
    else if (a == "-clean") f.clean = true;
    else if (a == "-die-with-parent") f.die_with_parent = true;
    else if (a == "-verbose") f.verbose = true;
    else if (a == "-h" || a == "-help") f.help = true;
    else return Fail(Errc::Invalid, Cat("unknown flag ", Quote(argv[i])));
    if (!r) return Fail(r.error());
  }
  if (!f.help && !f.clean && f.check.empty() && f.scenario.empty() && f.release.empty())
    return Fail(Errc::Invalid, "--scenario is required");
  return f;
}

// Forks COMMAND inside the client namespace with the simulator's variables.
Result<pid_t> StartCommand(const Flags& f, const Plan& plan, const std::string& api) {
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Errc::IO, Cat("fork: ", std::strerror(errno)));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setenv("VELMO_SIM_API", api.c_str(), 1);
    ::setenv("VELMO_SIM_NETNS", plan.ClientNetns.c_str(), 1);
    if (!f.info.empty()) ::setenv("VELMO_SIM_INFO", f.info.c_str(), 1);
    std::vector<std::string> argv = {"ip", "netns", "exec", plan.ClientNetns};
    argv.insert(argv.end(), f.command.begin(), f.command.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp("ip", args.data());
    std::fprintf(stderr, "velmo-sim: exec ip: %s\n", std::strerror(errno));
    ::_exit(127);
  }
  return pid;
}

int Status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 1;
}

int Run(const Flags& f) {
  Logger log(std::make_shared<StderrSink>(), f.verbose ? Level::Debug : Level::Info);
  bool ok = false;
  std::string text = ReadFile(f.scenario, ok);
  if (!ok) {
    std::fprintf(stderr, "velmo-sim: cannot read %s\n", f.scenario.c_str());
    return 2;
  }
  auto sc = ParseScenario(text);
  if (!sc) {
    std::fprintf(stderr, "velmo-sim: %s: %s\n", f.scenario.c_str(), sc.error().Text().c_str());
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "velmo-sim: needs root to make network namespaces\n");
    return 1;
  }

  // Signals are read from a signalfd alone: block them before any thread or
  // child starts (children that care take their own).
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGCHLD);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int sfd = ::signalfd(-1, &sigs, SFD_CLOEXEC);
  if (f.die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;
  }

  for (const auto& n : CleanLeftovers()) log.Info("removed a leftover", {{"name", n}});

  Plan plan = MakePlan(*sc, Cat("vs", static_cast<long>(::getpid())));
  Tools tools{f.wg.empty() ? FindTool("velmo-wg") : f.wg, f.echo.empty() ? FindTool("velmo-echo") : f.echo};
  auto topo = Topology::Build(*sc, plan, tools, log);
  if (!topo) {
    std::fprintf(stderr, "velmo-sim: %s\n", topo.error().Text().c_str());
    return 1;
  }

  std::mutex rec_mu;
  std::ofstream rec;
  if (!f.record.empty()) {
    rec.open(f.record, std::ios::trunc);
    if (!rec) {
      std::fprintf(stderr, "velmo-sim: cannot write %s\n", f.record.c_str());
      return 1;
    }
  }
  auto record = [&](const std::string& line) {
    if (!rec.is_open()) return;
    std::lock_guard lk(rec_mu);
    rec << line << '\n';
    rec.flush();
  };

  int status = 0;
  {
    Service svc(*sc, plan, topo->get(), SystemClock(), record);
    if (auto r = svc.Init(); !r) {
      std::fprintf(stderr, "velmo-sim: %s\n", r.error().Text().c_str());
      return 1;
    }
    auto api = HTTPServer::Start(svc, plan.API, &(*topo)->Hub());
    if (!api) {
      std::fprintf(stderr, "velmo-sim: api: %s\n", api.error().Text().c_str());
      return 1;
    }
    std::unique_ptr<HTTPServer> control;
    if (!f.control.empty()) {
      auto addr = AddrPort::Parse(f.control);
      if (!addr) {
        std::fprintf(stderr, "velmo-sim: --control: %s\n", addr.error().Text().c_str());
        return 2;
      }
      auto c = HTTPServer::Start(svc, *addr, nullptr);
      if (!c) {
        std::fprintf(stderr, "velmo-sim: control: %s\n", c.error().Text().c_str());
        return 1;
      }
      control = std::move(*c);
    }
    std::string api_url = Cat("http://", (*api)->Address());
    std::string control_url = control ? Cat("http://", control->Address()) : std::string();
    if (!f.info.empty()) {
      auto info = nlohmann::ordered_json::parse(svc.Info());
      info["control"] = control_url;
      std::ofstream out(f.info, std::ios::trunc);
      out << info.dump(2) << '\n';
    }
    std::printf("velmo-sim: ready api=%s client=%s%s%s\n", api_url.c_str(), plan.ClientNetns.c_str(),
                control ? " control=" : "", control_url.c_str());
    std::fflush(stdout);

    pid_t child = -1;
    if (!f.command.empty()) {
      auto c = StartCommand(f, plan, api_url);
      if (!c) {
        std::fprintf(stderr, "velmo-sim: %s\n", c.error().Text().c_str());
        return 1;
      }
      child = *c;
    }
    for (;;) {
      signalfd_siginfo si{};
      if (::read(sfd, &si, sizeof si) != sizeof si) {
        if (errno == EINTR) continue;
        break;
      }
      if (si.ssi_signo == SIGCHLD) {
        if (child <= 0) continue;
        int st = 0;
        if (::waitpid(child, &st, WNOHANG) == child) {
          status = Status(st);
          child = -1;
          break;
        }
        continue;
      }
      log.Info("stopping", {{"signal", static_cast<int>(si.ssi_signo)}});
      status = 128 + static_cast<int>(si.ssi_signo);
      if (child > 0) {
        ::kill(child, SIGTERM);
        for (int i = 0; i < 100 && ::waitpid(child, nullptr, WNOHANG) == 0; ++i) ::usleep(100000);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
      break;
    }
    control.reset();
    api->reset();
  }
  topo->reset();
  log.Info("stopped", {{"status", status}});
  return status;
}

// Serves until SIGINT or SIGTERM (or the parent's end).
int WaitForStop(bool die_with_parent) {
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  if (die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() == 1) return 1;
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto f = ParseFlags(argc, argv);
  if (!f) {
    std::fprintf(stderr, "velmo-sim: %s\n%s", f.error().Text().c_str(), kUsage);
    return 2;
  }
  if (f->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (f->clean) {
    for (const auto& n : CleanLeftovers()) std::printf("removed %s\n", n.c_str());
    return 0;
  }
  if (!f->check.empty()) {
    bool ok = false;
    std::string text = ReadFile(f->check, ok);
    if (!ok) {
      std::fprintf(stderr, "velmo-sim: cannot read %s\n", f->check.c_str());
      return 2;
    }
    auto sc = ParseScenario(text);
    if (!sc) {
      std::fprintf(stderr, "velmo-sim: %s: %s\n", f->check.c_str(), sc.error().Text().c_str());
      return 2;
    }
    std::printf("%s: %zu edges, %zu games\n", f->check.c_str(), sc->Edges.size(), sc->Games.size());
    return 0;
  }
  std::unique_ptr<ReleaseServer> release;
  if (!f->release.empty()) {
    auto addr = AddrPort::Parse(f->release_addr);
    if (!addr) {
      std::fprintf(stderr, "velmo-sim: --release-addr: %s\n", addr.error().Text().c_str());
      return 2;
    }
    auto r = ReleaseServer::Start(ReleaseOptions{.File = f->release, .Version = f->release_version}, *addr);
    if (!r) {
      std::fprintf(stderr, "velmo-sim: release: %s\n", r.error().Text().c_str());
      return 1;
    }
    release = std::move(*r);
    std::printf("velmo-sim: release base=%s key=%s\n", release->Base().c_str(), release->PublicKey().c_str());
    std::fflush(stdout);
    if (f->scenario.empty()) return WaitForStop(f->die_with_parent);
  }
  return Run(*f);
}
