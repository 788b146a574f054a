// This system's adapter of System on Windows: processes through the kernel,
// the system's names from the registry, the Documents known folder, the
// background-download policy under the machine's policies, and the hidden
// runner of the system's programs (winproc_windows.cpp).
#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "base/dll_windows.h"
#include "base/environ.h"
#include "base/strings.h"
#include "desktop/core/osname.h"
#include "desktop/core/sys.h"
#include "desktop/core/winproc.h"
#include "desktop/core/winreg_windows.h"

namespace velmo::desktop {
namespace win {
using namespace velmo::win;  // text, binding and system errors beside the registry
}  // namespace win

namespace {

constexpr const char* kPolicyKey = "SOFTWARE\\Policies\\Microsoft\\Windows\\DeliveryOptimization";
constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// n goes in as the room in buf and comes back as the length without the terminator. Empty when the
// system does not give the name.
std::wstring ImageOf(HANDLE process) {
  std::wstring buf(32768, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  if (!QueryFullProcessImageNameW(process, 0, buf.data(), &n)) return {};
  buf.resize(n);
  return buf;
}

std::wstring BaseName(const std::wstring& p) {
  auto slash = p.find_last_of(L"\\/");
  return slash == std::wstring::npos ? p : p.substr(slash + 1);
}

// Ordinal comparison without regard to case (the TRUE), so the user's language does not change the
// result. Success is CSTR_EQUAL, not 0: 0 means the call failed.
bool SameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

class WindowsSystem final : public System {
 public:
  explicit WindowsSystem(Logger log)
      : log_(std::move(log)), policy_(win::NewRegistryPolicy(win::Root::LocalMachine, kPolicyKey)) {}

  std::int64_t Pid() override { return static_cast<std::int64_t>(GetCurrentProcessId()); }

  bool Running(std::int64_t pid) override {
    // Windows process ids have 32 bits; without the upper limit the cast would wrap, and
    // 0x100000004 would ask about process 4.
    if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return false;
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so opening it does
    // not prove that it runs; the exit code tells.
    bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    std::wstring image = alive ? ImageOf(h) : std::wstring();
    CloseHandle(h);
    // Must come before the comparison: two names that could not be read would both be empty and
    // compare equal.
    if (image.empty()) return false;
    return SameName(BaseName(image), BaseName(ImageOf(GetCurrentProcess())));
  }

  WallTime BootedAt() override {
    // The 64-bit count of milliseconds does not wrap in practice, as the 32-bit one does after
    // about 49.7 days.
    auto up = std::chrono::milliseconds(GetTickCount64());
    return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(up);
  }

  std::string HostName() override {
    wchar_t buf[256] = {};
    // In: the room with the terminator; out: the length without it, which is what the conversion
    // takes.
    DWORD n = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
    return win::UTF8(buf, static_cast<int>(n));
  }

  std::string OSName() override {
    auto k = win::Key::Open(win::Root::LocalMachine, kVersionKey, false);
    if (!k) return "Windows";
    // A value that is missing or of another type becomes "", so WindowsOSName has to work with any
    // of the three empty.
    auto str = [&](const char* name) {
      auto v = k->String(name);
      return v ? *v : std::string();
    };
    return WindowsOSName(str("ProductName"), str("DisplayVersion"), str("CurrentBuildNumber"));
  }

  std::string UserDocuments() override {
    std::string docs = win::KnownDocuments();
    if (!docs.empty()) return docs;
    return Cat(EnvText("USERPROFILE"), "\\Documents");
  }

  std::vector<std::string> TraceArgs(const std::string& addr) override {
    // tracert takes its wait in milliseconds where traceroute takes seconds: 800 here is the 0.8
    // of the Linux adapter.
    return {"tracert", "-d", "-h", "30", "-w", "800", addr};
  }
  std::vector<std::string> WiFiArgs() override { return {"netsh", "wlan", "show", "interfaces"}; }
  std::vector<std::string> RouteArgs() override { return {"route", "print", "-4"}; }

  CommandResult Run(const Context& ctx, const std::vector<std::string>& argv) override { return RunHidden(ctx, argv); }
  // Qualified, because the bare name would find this method and call it without end.
  std::string DecodeOEM(const std::string& bytes) override { return desktop::DecodeOEM(bytes); }
  Result<void> PowerShell(const Context& ctx, const std::string& command) override {
    return RunPowerShell(ctx, command);
  }

  // The store belongs to this object; the pointer is good only as long as the system lives.
  PolicyStore* Policy() override { return policy_.get(); }

 private:
  Logger log_;
  std::unique_ptr<PolicyStore> policy_;
};

}  // namespace

std::shared_ptr<System> NewSystem(Logger log) { return std::make_shared<WindowsSystem>(std::move(log)); }

}  // namespace velmo::desktop
