// Programs that use the network: the running user programs with UDP endpoints
// or established TCP connections to public addresses (offered as programs to
// learn or to add), and the bytes each program moves during a short window,
// measured with the traffic slot of the trace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmo::learn {

// JSON: "exe", "name", "udp", "tcp".
struct Candidate {
  std::string Exe;   // as the process table writes it, from the first process met
  std::string Name;  // the file's description, else Exe without its extension
  std::int64_t UDP = 0;
  std::int64_t TCP = 0;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// JSON: "exe", "name", "down", "up".
struct Talker {
  std::string Exe;
  std::string Name;
  std::uint64_t Down = 0;
  std::uint64_t Up = 0;
  friend bool operator==(const Talker&, const Talker&) = default;
};

struct bytes {
  std::uint64_t down = 0;
  std::uint64_t up = 0;
};

// Lower-case executable names that are never candidates.
extern const std::vector<std::string_view> ignoredPrograms;
// Services whose host process is shown as the system's updates.
extern const std::vector<std::string_view> updateServices;
inline constexpr std::string_view kUpdatesName = "Обновления Windows";

// What the program views read about processes besides the socket tables.
// Linux: the image is /proc/PID/exe, the services of a process are the
// *.service unit of its cgroup (serviceOfCgroup), and a program's description
// is the Name of the desktop entry whose Exec/TryExec names it
// (desktopEntryName, searched in the XDG application folders). Windows
// (programs_windows.cpp): the image path, session id other than 0 as a user's
// process, the lower-cased System32 folder, the version resource's
// FileDescription, and active services by process from the service manager.
class ProgramInfo {
 public:
  virtual ~ProgramInfo() = default;
  // Full path of the process's executable; empty when unreadable.
  virtual std::string ImagePath(std::uint32_t pid) = 0;
  // Whether the process runs in a user's session (false for system
  // services and when that cannot be told).
  virtual bool InUserSession(std::uint32_t pid) = 0;
  // The file name of this program's own executable.
  virtual std::string OwnExe() = 0;
  // The lower-cased system folder; empty when unknown.
  virtual std::string SystemFolder() = 0;
  // The description of a program file; empty when it has none.
  virtual std::string Description(const std::string& path) = 0;
  // Process id -> names of the active services it hosts.
  virtual std::unordered_map<std::uint32_t, std::vector<std::string>> Services() = 0;
};

void SetProgramInfo(std::shared_ptr<ProgramInfo> p);
std::shared_ptr<ProgramInfo> CurrentProgramInfo();
std::shared_ptr<ProgramInfo> NewProgramInfo();  // defined by the OS adapter

// Never fails: unreadable tables count as empty. One row per lower-cased
// name, never ignoredPrograms, this program, process ids up to 4, processes
// outside a user's session (Linux: a systemd system unit or init, from
// /proc/PID/cgroup) or, on Windows, under the system folder.
std::vector<Candidate> Candidates();
// One call at a time (a lock of its own), on the traffic slot.
// Bytes per program during window (shorter when ctx ends first), busiest
// first, without the excluded executables. The list comes with ctx's error
// (empty when the window ran out); a trace error fails with no list, and so
// does a trace whose events carry no sizes (Errc::Unsupported).
Result<std::pair<std::vector<Talker>, Error>> Talkers(const ContextPtr& ctx, Duration window,
                                              const std::vector<std::string>& exclude);
std::vector<Talker> busiest(std::vector<Talker> rows, const std::vector<std::string>& exclude);
std::string fileDescription(const std::string& path);
std::unordered_map<std::uint32_t, std::vector<std::string>> servicesByPID();

// The name without its extension: from the last "." after the last "/" or "\".
std::string withoutExtension(std::string_view name);

// Helpers of the Linux adapter, kept portable so they are tested anywhere.
// The Name of a desktop entry's main group when its Exec or TryExec names
// the program (by full path, or by file name when the entry gives no path).
std::string desktopEntryName(std::string_view text, std::string_view exePath);
// The service unit a process belongs to, from its cgroup file: the last
// "*.service" element of the path, without ".service"; empty when none.
std::string serviceOfCgroup(std::string_view text);

}  // namespace velmo::learn
