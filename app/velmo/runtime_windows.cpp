// The WebView2 runtime at start-up. This build cannot install it (the
// bootstrapper is not among its resources), so a missing or old runtime is
// reported with the advice to install it, and the program ends.
#include "base/strings.h"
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

std::string WindowBox(const Error& e) { return Cat(kWindowFailed, e.Text(), kWindowAdviceWindows); }

}  // namespace velmo::startup
