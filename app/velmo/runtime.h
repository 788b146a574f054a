// Whether the web-view runtime can carry the window: on Windows the WebView2
// runtime (94.0.992.31 or later), on Linux the WebKitGTK the program runs
// with (2.40 or later, for script messages with a reply).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace velmo::startup {

inline constexpr std::string_view kMinWebView2 = "94.0.992.31";
inline constexpr std::string_view kMinWebKitGTK = "2.40.0";

// Compares dotted versions part by part as numbers; a missing part counts
// as 0. -1, 0 or 1; an unreadable version sorts below every readable one.
int CompareVersions(std::string_view a, std::string_view b);

// Usable when the version is readable and not older than minimum.
bool RuntimeUsable(std::string_view version, std::string_view minimum);

// The check at start-up: nothing when usable, else the reason for the box.
Result<void> CheckWebKitGTK(std::string_view version);

// ---- this system's runtime (runtime_linux.cpp, runtime_windows.cpp) ----

// Makes sure the runtime can carry the window, and logs its version. On
// Windows a missing or old WebView2 is installed under the splash (15
// minutes at most) once the user has pressed OK (bootstrapper_windows.h);
// Cancel, or closing the splash, gives Cancelled().
Result<void> EnsureRuntime(const Logger& log);

// Its name in the log: "webkitgtk" or "webview2".
std::string_view RuntimeName();
// The check at start-up of the version the shell reports.
Result<void> CheckRuntime(std::string_view version);
// The web view's data folder, made: on Linux "webview" in the user's folder
// userDir (the user's own); on Windows, where the web view runs elevated,
// one folder per user (by SID) under "webview" in the program's folder of
// the machine, each only the administrators write
// (win::MakeAdminsFolder), so no one can turn its writes elsewhere.
Result<std::string> WebViewData(const std::string& userDir, const Logger& log);

// The error box for a failed check, and for a window that did not open.
std::string RuntimeBox(const Error& e);
std::string WindowBox(const Error& e);

}  // namespace velmo::startup
