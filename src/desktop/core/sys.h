// What the desktop program takes from the operating system, behind one small
// interface: the real adapter for this system (NewSystem) and a fake for tests
// (FakeSystem, testutil.h).
//
// On Windows (sys_windows.cpp): Running compares the process's image name
// (any case), BootedAt comes from the tick count, OSName from the registry's
// CurrentVersion key through WindowsOSName (osname.h), UserDocuments from the
// Documents known folder (else USERPROFILE\Documents), and the policy is the
// HKLM key kPolicyKey names; deleting a missing key or value is done.
// Windows' helpers of the desktop adapters: UTF-16 text, binding by name and
// SystemError(what, err) (kind DesktopErrcOf(err)) come from
// base/dll_windows.h; the registry and the known folders from
// winreg_windows.h. desktop_test.exe is
// its own program of the *_windows_test.cpp files and osname_test.cpp, run
// under wine; the package's other tests need Linux helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace velmo::desktop {

// The outcome of a command: its combined output, and the error of a run that
// failed (could not start, ended with a status other than 0, was killed at the
// context's end).
struct CommandResult {
  std::string output;
  std::optional<Error> error;
};

// The background-download policy values of the system, by name.
class PolicyStore {
 public:
  virtual ~PolicyStore() = default;
  // The value as an integer; NotFound when absent, Invalid when of another type.
  virtual Result<std::uint32_t> Get(const std::string& name) = 0;
  virtual Result<void> Set(const std::string& name, std::uint32_t v) = 0;
  virtual Result<void> Delete(const std::string& name) = 0;
};

class System {
 public:
  virtual ~System() = default;

  virtual std::int64_t Pid() = 0;
  // True when pid above 0 runs the same program as this process.
  virtual bool Running(std::int64_t pid) = 0;
  // When the computer started.
  virtual WallTime BootedAt() = 0;
  // The computer's name; empty when it cannot be read.
  virtual std::string HostName() = 0;
  // The system's name and version, for reports.
  virtual std::string OSName() = 0;
  // The user's Documents folder.
  virtual std::string UserDocuments() = 0;
  // Runs argv (argv[0] looked up in PATH; never through a shell), bound to ctx.
  virtual CommandResult Run(const Context& ctx, const std::vector<std::string>& argv) = 0;
  // The commands of the diagnostics: a route trace to an address (no name
  // lookups, at most 30 hops, 800 ms per answer), the Wi-Fi link, the IPv4
  // routes.
  virtual std::vector<std::string> TraceArgs(const std::string& addr) = 0;
  virtual std::vector<std::string> WiFiArgs() = 0;
  virtual std::vector<std::string> RouteArgs() = 0;
  // Console output as text.
  virtual std::string DecodeOEM(const std::string& bytes) = 0;
  // The hidden PowerShell runner of the system; where there is none, an
  // Unsupported error, said in the log.
  virtual Result<void> PowerShell(const Context& ctx, const std::string& command) = 0;
  // The background-download policy; nullptr where the system has none.
  virtual PolicyStore* Policy() = 0;
};

// The real adapter of this system; log receives what it says of itself.
std::shared_ptr<System> NewSystem(Logger log);

}  // namespace velmo::desktop
