// The WebView2 runtime's texts; its check and installation at start-up are
// webview2_windows.cpp's.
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
  if (e.Find<RuntimeNotice>()) return e.Message();  // the runtime's prompt, whole
  return Cat(kPrepareFailed, e.Text(), kPrepareAdvice, kSupportAddress, ".");
}

std::string WindowBox(const Error& e) {
  // The advice fits the cause: a missing file of ours is not the runtime's.
  if (e.Find<shell::MissingFile>()) return Cat(kWindowFailed, e.Text(), kWindowAdviceReinstall);
  return Cat(kWindowFailed, e.Text(), kWindowAdviceWindows);
}

}  // namespace velmo::startup
