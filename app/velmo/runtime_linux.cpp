#include "base/strings.h"
#include "base/userdirs.h"
#include "shell/shell.h"
#include "velmo/runtime.h"
#include "velmo/texts.h"

namespace velmo::startup {

std::string_view RuntimeName() { return "webkitgtk"; }

Result<void> EnsureRuntime(const Logger& log) {
  const std::string version = shell::RuntimeVersion();
  if (auto r = CheckRuntime(version); !r) {
    log.Error(RuntimeName(), {{"version", version}, {"error", r.error()}});
    return r;
  }
  log.Info(RuntimeName(), {{"version", version}});
  return Ok();
}
Result<void> CheckRuntime(std::string_view version) { return CheckWebKitGTK(version); }
std::string RuntimeBox(const Error& e) { return Cat(kWindowFailed, e.Text(), "."); }

Result<std::string> WebViewData(const std::string& userDir, const Logger&) {
  const std::string dir = userDir + "/webview";
  (void)MakeUserDirs(dir);  // the user's alone, as the folder above it
  return dir;
}
std::string WindowBox(const Error& e) { return Cat(kWindowFailed, e.Text()); }

}  // namespace velmo::startup
