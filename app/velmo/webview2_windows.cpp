// The WebView2 runtime at start-up: when it is missing or older than the
// window needs, Microsoft's bootstrapper is run silently under the splash.
// The bootstrapper cannot be carried inside this build; it belongs beside
// the program as "MicrosoftEdgeWebview2Setup.exe" and is copied from there
// into a temporary folder of its own for the run.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <random>

#include "base/context.h"
#include "base/dll_windows.h"
#include "base/strings.h"
#include "shell/shell.h"
#include "velmo/elevate.h"
#include "velmo/runtime.h"
#include "velmo/splash.h"

namespace velmo::startup {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kSetupName = L"MicrosoftEdgeWebview2Setup.exe";
constexpr auto kInstallLimit = std::chrono::minutes(15);

// The installed runtime's version and whether the window can use it: by the
// loader's own comparison, or part by part when there is no loader to ask.
std::pair<std::string, bool> WebView2Version() {
  std::string v = shell::RuntimeVersion();
  if (v.empty()) return {v, false};
  if (auto c = shell::CompareRuntimeVersions(v, kMinWebView2)) return {v, *c >= 0};
  return {v, RuntimeUsable(v, kMinWebView2)};
}

// Runs the bootstrapper with "/silent /install", hidden, killed when ctx ends.
Result<void> InstallWebView2(const Context& ctx, const Logger& log) {
  const fs::path source = fs::path(win::ProgramPath()).parent_path() / kSetupName;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec))
    return Fail(Errc::NotFound, Cat("нет установщика компонента: положите ", win::UTF8(kSetupName), " рядом с ",
                                    win::UTF8(fs::path(win::ProgramPath()).filename().wstring())));
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path(ec) / Cat("velmo-webview2-", std::uniform_int_distribution<std::uint64_t>()(rd));
  if (ec || !fs::create_directory(dir, ec)) return Fail(Errc::IO, Cat("temporary folder: ", ec.message()));
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{dir};
  const fs::path setup = dir / kSetupName;
  fs::copy_file(source, setup, ec);
  if (ec) return Fail(Errc::IO, Cat("copy ", win::UTF8(source.wstring()), ": ", ec.message()));

  std::wstring line = L"\"" + setup.wstring() + L"\" /silent /install";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  const auto started = std::chrono::steady_clock::now();
  Result<void> out = Ok();
  if (!CreateProcessW(setup.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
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
      out = Fail(Errc::IO, Cat("установщик Microsoft завершился с кодом ", hex));
    }
  }
  const Duration took = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  log.Info("webview2 bootstrapper", {{"took", took}, {"error", out ? std::string() : out.error().Text()}});
  return out;
}

}  // namespace

Result<void> EnsureRuntime(const Logger& log) {
  if (auto [v, ok] = WebView2Version(); ok) {
    log.Info("webview2", {{"version", v}});
    return Ok();
  }
  log.Info("webview2 missing or old, installing it");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kInstallLimit);
  std::atomic<bool> closed{false};
  auto splash = ShowSplash(std::string(kSplashTitle), std::string(kSplashSub), std::string(kSplashFoot),
                           [&closed, cancel = cancel] {
                             closed = true;
                             cancel();
                           });
  if (!splash) log.Warn("splash", {{"error", splash.error()}});
  auto ran = InstallWebView2(*ctx, log);
  if (splash) (*splash)->Close();
  cancel();
  if (closed) return Fail(Cancelled());
  auto [v, ok] = WebView2Version();
  if (!ok) {
    if (!ran) return ran;
    return Fail(Errc::NotFound, "после установки компонента его не видно");
  }
  log.Info("webview2 installed", {{"version", v}});
  return Ok();
}

}  // namespace velmo::startup
