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

// Runs the bootstrapper with "/silent /install", hidden, killed when ctx
// ends; its exit code other than 0 is the error ("установщик Microsoft
// завершился с кодом 0x..."). Without a resource or a file beside the
// program the error says where the file belongs.
Result<void> RunBootstrapper(const Context& ctx, const Logger& log, const Bootstrapper& from);

}  // namespace velmo::startup
