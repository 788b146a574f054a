// Test plumbing for network namespaces: create and remove namespaces and veth
// pairs, run commands inside them, start background processes, and run a
// function on a thread that lives in a namespace. Every object removes what it
// made when it goes out of scope, also when a test fails half-way.
//
// Names must be unique per test run: use UniqueName, which joins a short tag
// and the process id so that parallel test programs never collide.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velmo::testing {

// True when this process may create namespaces (root, and `ip` runs).
bool CanUseNetns();

// tag + pid (+ "-" + n when n > 0), cut to 15 characters so that it also
// serves as an interface name. Keep tags short (4 characters or fewer).
std::string UniqueName(std::string_view tag, int n = 0);

struct CommandResult {
  int status = -1;     // exit status; 128+signal when killed by one
  std::string output;  // standard output and error together
};

// Runs argv (no shell) and waits at most timeout; a command still running then
// is killed and the result is an Errc::Timeout error.
Result<CommandResult> Run(const std::vector<std::string>& argv, Duration timeout = std::chrono::seconds(30));
// Like Run, but a non-zero status is an error holding the output.
Result<std::string> RunOk(const std::vector<std::string>& argv, Duration timeout = std::chrono::seconds(30));

// A background child process. Its output goes to a temporary file that Output
// reads. Destroying it kills the process (SIGTERM, then SIGKILL after 2 s) and
// reaps it.
class Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // True while the process runs.
  bool Running();
  // Sends sig (default SIGTERM) and waits for the end at most timeout; the
  // exit status as CommandResult.status, or Errc::Timeout.
  Result<int> Stop(int sig, Duration timeout);
  // Waits for the end at most timeout.
  Result<int> Wait(Duration timeout);
  std::string Output() const;

 private:
  Process() = default;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string out_path_;
};

// A network namespace with its loopback up. Removed by the destructor.
class Netns {
 public:
  static Result<std::unique_ptr<Netns>> Create(const std::string& name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& Name() const { return name_; }
  // argv prefixed with "ip netns exec NAME".
  std::vector<std::string> Cmd(const std::vector<std::string>& argv) const;
  Result<CommandResult> Run(const std::vector<std::string>& argv, Duration timeout = std::chrono::seconds(30)) const;
  Result<std::string> RunOk(const std::vector<std::string>& argv, Duration timeout = std::chrono::seconds(30)) const;
  Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv) const;
  // Runs fn on a new thread that has entered this namespace and waits for
  // it; sockets and devices fn creates belong to the namespace.
  Result<void> Do(const std::function<void()>& fn) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A veth pair joining two namespaces, each end with an address ("10.9.0.1/24"
// or an IPv6 prefix; empty for none) and up. Removing one end removes both.
class Veth {
 public:
  static Result<std::unique_ptr<Veth>> Create(const Netns& a, const std::string& a_name, const std::string& a_addr,
                                              const Netns& b, const std::string& b_name, const std::string& b_addr);
  ~Veth();
  Veth(const Veth&) = delete;
  Veth& operator=(const Veth&) = delete;

 private:
  Veth(const Netns& a, std::string a_name) : ns_(a.Name()), name_(std::move(a_name)) {}
  std::string ns_, name_;
};

}  // namespace velmo::testing
