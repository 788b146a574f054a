// Microsoft's WebView2 bootstrapper, run elevated when the runtime is
// missing or old: taken from the program's own resource (RCDATA
// kBootstrapperResource, embedded when the build is given the file:
// VELMO_WEBVIEW2_SETUP), else from the file beside the program; written into
// a new folder of its own under a folder only the administrators write
// (%ProgramData%\Velmo, base/access_windows.h), held open there without
// write or delete sharing while its signature is checked (Microsoft's,
// base/companion_windows.h) and while it runs, then removed with its folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace velmo::startup {

inline constexpr const wchar_t* kBootstrapperName = L"MicrosoftEdgeWebview2Setup.exe";
// Its resource number; velmo.rc.in (resources.cmake) writes the same.
inline constexpr int kBootstrapperResource = 201;

struct Bootstrapper {
  void* module = nullptr;  // the HMODULE whose resource is looked for (nullptr: this program)
  std::wstring beside;     // the folder of the file looked for without one (the program's)
  std::string place;       // the administrators' folder it runs under
  // Makes place a folder only the administrators write (win::MakeAdminsFolder).
  std::function<Result<void>(const std::string&)> makePlace;
};

// This program's: its own resource, its own folder, %ProgramData%\Velmo.
Bootstrapper ProgramBootstrapper();

// Whether from has a bootstrapper to run: the resource, else the file.
bool HasBootstrapper(const Bootstrapper& from);

// Runs the bootstrapper with "/silent /install", hidden, killed when ctx
// ends; its exit code other than 0 is the error ("установщик Microsoft
// завершился с кодом 0x...", Errc::Permission for 0x80070005, access
// denied). Without a resource or a file beside the program the error says
// where the file belongs.
Result<void> RunBootstrapper(const Context& ctx, const Logger& log, const Bootstrapper& from);

// Microsoft's page of the runtime, for a program that carries no
// bootstrapper.
inline constexpr std::string_view kWebView2Page = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The steps of the runtime's check and installation at start-up.
struct RuntimeSetup {
  std::function<std::pair<std::string, bool>()> version;  // the installed runtime's, and whether usable
  std::function<bool()> haveBootstrapper;
  // A question with OK and Cancel; true for OK.
  std::function<bool(const std::string& text, const std::string& caption)> ask;
  std::function<Result<void>(const Context&)> install;  // runs the bootstrapper
  std::function<void(const std::string& url)> openPage;  // in the browser, as the user
};
// This program's: the loader's version, ProgramBootstrapper, the boxes, the
// desktop's shell.
RuntimeSetup ProgramRuntimeSetup(const Logger& log);

// EnsureRuntime with its steps. A usable runtime is logged and taken.
// Else, with a bootstrapper, the user is asked first (installRequired, or
// updateRequired for an old one; Cancel is Cancelled()), then it runs under
// the splash; a runtime still not usable afterwards fails with the reason:
// the bootstrapper's failure, else that the runtime is still not seen
// (also in the log), which RuntimeBox shows with the advice and the
// support address. Without a bootstrapper the user is told
// where to download it (downloadPage with the version needed; OK opens
// kWebView2Page) and the start ends as Cancelled().
Result<void> EnsureRuntimeWith(const Logger& log, const RuntimeSetup& setup);

}  // namespace velmo::startup
