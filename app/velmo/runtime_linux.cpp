#include "base/strings.h"
#include "velmo/runtime.h"
#include "velmo/texts.h"

namespace velmo::startup {

std::string_view RuntimeName() { return "webkitgtk"; }
Result<void> CheckRuntime(std::string_view version) { return CheckWebKitGTK(version); }
std::string RuntimeBox(const Error& e) { return Cat(kWindowFailed, e.Text(), "."); }
std::string WindowBox(const Error& e) { return Cat(kWindowFailed, e.Text()); }

}  // namespace velmo::startup
