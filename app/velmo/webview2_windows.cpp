// The WebView2 runtime at start-up: when it is missing or older than the
// window needs and the user agrees, Microsoft's bootstrapper is run
// silently under the splash
// (bootstrapper_windows.h: from the program's resource when the build
// carries it, else from beside the program, always from a folder only the
// administrators write).
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <random>

#include "base/access_windows.h"
#include "base/companion_windows.h"
#include "base/context.h"
#include "base/dll_windows.h"
#include "base/readfile.h"
#include "base/strings.h"
#include "shell/shell.h"
#include "shell/userlaunch_windows.h"
#include "velmo/bootstrapper_windows.h"
#include "velmo/dialogs.h"
#include "velmo/elevate.h"
#include "velmo/runtime.h"
#include "velmo/splash.h"
#include "velmo/texts.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kSetupName = kBootstrapperName;
constexpr std::size_t kMaxSetup = 64 << 20;  // Microsoft's is about 2 MB
constexpr auto kInstallLimit = std::chrono::minutes(15);

// The installed runtime's version and whether the window can use it: by the
// loader's own comparison, or part by part when there is no loader to ask.
std::pair<std::string, bool> WebView2Version() {
  std::string v = shell::RuntimeVersion();
  if (v.empty()) return {v, false};
  if (auto c = shell::CompareRuntimeVersions(v, kMinWebView2)) return {v, *c >= 0};
  return {v, RuntimeUsable(v, kMinWebView2)};
}

// A folder of its own under the administrators' place, new for this run,
// made with the administrators' protected rights of its own (nothing taken
// up from the place, nothing for users); removed with what it holds when
// the run is over.
class RunFolder {
 public:
  Result<void> Make(const std::string& place) {
    auto* sd = static_cast<PSECURITY_DESCRIPTOR>(win::AdminsOnlyFolder());
    if (!sd) return Fail(win::SystemError(Errc::IO, "the administrators' rights", GetLastError()));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    std::random_device rd;
    for (int i = 0; i < 4 && dir_.empty(); ++i) {
      const fs::path d =
          fs::path(win::Wide(place)) / Cat("webview2-", std::uniform_int_distribution<std::uint64_t>()(rd));
      if (CreateDirectoryW(d.c_str(), &sa)) dir_ = d;
      else if (GetLastError() != ERROR_ALREADY_EXISTS)
        return Fail(win::SystemError(Cat("mkdir ", win::UTF8(d.wstring())), GetLastError()));
    }
    if (dir_.empty()) return Fail(Errc::Exists, "no new folder for the bootstrapper");
    return Ok();
  }
  const fs::path& Dir() const { return dir_; }
  // The ended bootstrapper's image may stay mapped for a moment, and its
  // file with it: tried again for up to 10 s.
  ~RunFolder() {
    if (dir_.empty()) return;
    for (int i = 0; i < 100; ++i) {
      std::error_code e;
      fs::remove_all(dir_, e);
      if (!e) return;
      Sleep(100);
    }
  }

 private:
  fs::path dir_;
};

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

HRSRC Resource(const Bootstrapper& from) {
  return FindResourceW(static_cast<HMODULE>(from.module), MAKEINTRESOURCEW(kBootstrapperResource),
                       MAKEINTRESOURCEW(10) /* RT_RCDATA */);
}

bool FileBeside(const Bootstrapper& from) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(from.beside) / kSetupName, ec);
}

// The bootstrapper's bytes: the module's resource, else the file beside.
Result<std::string> BootstrapperBytes(const Bootstrapper& from) {
  auto module = static_cast<HMODULE>(from.module);
  if (HRSRC r = Resource(from)) {
    HGLOBAL g = LoadResource(module, r);
    const void* p = g ? LockResource(g) : nullptr;
    if (p) return std::string(static_cast<const char*>(p), SizeofResource(module, r));
  }
  const fs::path source = fs::path(from.beside) / kSetupName;
  if (!FileBeside(from))
    return Fail(Errc::NotFound, Cat("нет установщика компонента: положите ", win::UTF8(kSetupName), " рядом с ",
                                    win::UTF8(fs::path(win::ProgramPath()).filename().wstring())));
  ReadOptions opt;
  opt.limit = kMaxSetup;
  opt.noFollow = true;
  return ReadRegularFile(win::UTF8(source.wstring()), opt);
}

}  // namespace

bool HasBootstrapper(const Bootstrapper& from) { return Resource(from) || FileBeside(from); }

Bootstrapper ProgramBootstrapper() {
  return {nullptr, fs::path(win::ProgramPath()).parent_path().wstring(), win::MachineFolder(), win::MakeAdminsFolder};
}

Result<void> RunBootstrapper(const Context& ctx, const Logger& log, const Bootstrapper& from) {
  auto bytes = BootstrapperBytes(from);
  if (!bytes) return Fail(bytes.error());
  if (auto r = from.makePlace(from.place); !r) return Fail(Error::Wrap("место для установщика", r.error()));
  RunFolder folder;
  if (auto r = folder.Make(from.place); !r) return r;
  const fs::path setup = folder.Dir() / kSetupName;
  {
    // Its own rights, the administrators' alone, as the folder's.
    auto* sd = static_cast<PSECURITY_DESCRIPTOR>(win::AdminsOnlyFile());
    if (!sd) return Fail(win::SystemError(Errc::IO, "the administrators' rights", GetLastError()));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    Handle out{CreateFileW(setup.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (out.h == INVALID_HANDLE_VALUE) return Fail(win::SystemError(Cat("create ", win::UTF8(setup.wstring())), GetLastError()));
    std::string_view rest = *bytes;
    while (!rest.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20));
      if (!WriteFile(out.h, rest.data(), chunk, &n, nullptr) || n == 0)
        return Fail(win::SystemError(Cat("write ", win::UTF8(setup.wstring())), GetLastError()));
      rest.remove_prefix(n);
    }
  }
  // Held for reading only until it has ended: no one writes, renames or
  // deletes it between the check and the run, nor while it runs.
  Handle held{CreateFileW(setup.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr)};
  if (held.h == INVALID_HANDLE_VALUE) return Fail(win::SystemError(Cat("open ", win::UTF8(setup.wstring())), GetLastError()));
  if (auto r = win::CheckCompanion(setup.wstring(), held.h); !r) return r;

  std::wstring line = L"\"" + setup.wstring() + L"\" /silent /install";
  const std::wstring cwd = folder.Dir().wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  const auto started = std::chrono::steady_clock::now();
  Result<void> out = Ok();
  if (!CreateProcessW(setup.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, cwd.c_str(), &si,
                      &pi)) {
    out = Fail(win::SystemError(Cat("start ", win::UTF8(kSetupName)), GetLastError()));
  } else {
    CloseHandle(pi.hThread);
    while (WaitForSingleObject(pi.hProcess, 100) == WAIT_TIMEOUT)
      if (ctx.Done()) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
        break;
      }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (ctx.Done()) out = Fail(ctx.Err());
    else if (code != 0) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(code));
      out = Fail(code == 0x80070005 ? Errc::Permission : Errc::IO, Cat("установщик Microsoft завершился с кодом ", hex));
    }
  }
  const Duration took = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  log.Info("webview2 bootstrapper", {{"took", took}, {"error", out ? std::string() : out.error().Text()}});
  return out;
}


RuntimeSetup ProgramRuntimeSetup(const Logger& log) {
  RuntimeSetup s;
  s.version = WebView2Version;
  s.haveBootstrapper = [] { return HasBootstrapper(ProgramBootstrapper()); };
  s.ask = ConfirmOK;
  s.install = [log](const Context& ctx) { return RunBootstrapper(ctx, log, ProgramBootstrapper()); };
  s.openPage = [log](const std::string& url) {
    // The desktop's shell wants a COM apartment on this thread.
    static const auto init = VELMO_SYS("ole32.dll", CoInitializeEx);
    static const auto uninit = VELMO_SYS("ole32.dll", CoUninitialize);
    const HRESULT com = init ? init(nullptr, COINIT_APARTMENTTHREADED) : E_NOTIMPL;
    if (auto r = shell::LaunchAsDesktopUser(win::Wide(url), L""); !r)
      log.Warn("open in the browser", {{"error", r.error()}});
    if (SUCCEEDED(com) && uninit) uninit();
  };
  return s;
}

Result<void> EnsureRuntimeWith(const Logger& log, const RuntimeSetup& setup) {
  auto [was, usable] = setup.version();
  if (usable) {
    log.Info("webview2", {{"version", was}});
    return Ok();
  }
  const RuntimePrompts say;
  const std::string caption(say.missingCaption);
  if (!setup.haveBootstrapper()) {
    if (setup.ask(Cat(say.downloadPage, kMinWebView2), caption)) setup.openPage(std::string(kWebView2Page));
    return Fail(Cancelled());  // the user has been told what to do
  }
  if (!setup.ask(std::string(was.empty() ? say.installRequired : say.updateRequired), caption)) return Fail(Cancelled());
  log.Info("webview2 missing or old, installing it");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kInstallLimit);
  std::atomic<bool> closed{false};
  auto splash = ShowSplash(std::string(kSplashTitle), std::string(kSplashSub), std::string(kSplashFoot),
                           [&closed, cancel = cancel] {
                             closed = true;
                             cancel();
                           });
  if (!splash) log.Warn("splash", {{"error", splash.error()}});
  auto ran = setup.install(*ctx);
  if (splash) (*splash)->Close();
  cancel();
  if (closed) return Fail(Cancelled());
  auto [v, ok] = setup.version();
  if (!ok) {
    const Error cause = ran ? Error(Errc::NotFound, "после установки компонента его не видно") : ran.error();
    log.Error("webview2 not installed", {{"error", cause}});
    // The box says why, with the support address (RuntimeBox); the program
    // runs elevated here, so no one is sent to an administrator.
    return Fail(cause);
  }
  log.Info("webview2 installed", {{"version", v}});
  return Ok();
}

Result<void> EnsureRuntime(const Logger& log) { return EnsureRuntimeWith(log, ProgramRuntimeSetup(log)); }

}  // namespace velmo::startup
