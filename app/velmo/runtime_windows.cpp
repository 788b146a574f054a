// The WebView2 runtime's texts; its check and installation at start-up are
// webview2_windows.cpp's.
#include "base/access_windows.h"
#include "base/strings.h"
#include "shell/shell.h"
#include "velmo/bootstrapper_windows.h"
#include "velmo/runtime.h"
#include "velmo/settings.h"
#include "velmo/texts.h"

namespace velmo::startup {

std::string_view RuntimeName() { return "webview2"; }

Result<void> CheckRuntime(std::string_view version) {
  if (RuntimeUsable(version, kMinWebView2)) return Ok();
  RuntimePrompts p;
  if (version.empty()) return Fail(Errc::NotFound, std::string(p.notInstalled));
  return Fail(Errc::Unsupported,
              Cat("компонент Microsoft Edge WebView2 устарел: версия ", version, ", нужна не ниже ", kMinWebView2));
}

std::string RuntimeBox(const Error& e) {
  return Cat(kPrepareFailed, e.Text(), kPrepareAdvice, kSupportAddress, ".");
}

Result<std::string> WebViewData(const std::string&, const Logger& log) {
  const std::string sid = win::CurrentUserSid();
  if (sid.empty()) return Fail(Errc::IO, "the web view's data folder: this user is unknown");
  std::string dir = win::MachineFolder();
  for (const std::string& part : {std::string(), std::string("webview"), sid}) {
    if (!part.empty()) dir += "\\" + part;
    auto made = win::MakeAdminsFolder(dir);
    if (made) continue;
    // Made new by this program, but on a system that keeps no rights on its
    // files (wine): no one's are kept there, so it is taken, with a warning.
    if (made.error().Code() != Errc::Unsupported) return Fail(made.error());
    log.Warn("web view data folder", {{"error", made.error()}});
  }
  return dir;
}

std::string WindowBox(const Error& e) {
  // The advice fits the cause: a missing file of ours is not the runtime's.
  if (e.Find<shell::MissingFile>()) return Cat(kWindowFailed, e.Text(), kWindowAdviceReinstall);
  return Cat(kWindowFailed, e.Text(), kWindowAdviceWindows);
}

}  // namespace velmo::startup
