#include "shell/runtimefault.h"

namespace velmo::shell {

namespace {
// HRESULT_FROM_WIN32 of the Windows errors WebView2 answers with.
constexpr std::uint32_t kFileNotFound = 0x80070002;        // ERROR_FILE_NOT_FOUND
constexpr std::uint32_t kNotSupported = 0x80070032;        // ERROR_NOT_SUPPORTED
constexpr std::uint32_t kProductUninstalled = 0x8007064E;  // ERROR_PRODUCT_UNINSTALLED
}  // namespace

RuntimeFault FaultOfEnvironment(std::uint32_t hr) {
  switch (hr) {
    // No installed runtime, or none of a version this loader works with.
    case kFileNotFound:
    // The runtime was uninstalled while the program ran.
    case kProductUninstalled:
      return RuntimeFault::NotInstalled;
    // A fixed runtime's folder (set for the machine by policy or by the
    // WebView2 override) that holds an installed browser instead.
    case kNotSupported:
      return RuntimeFault::UnsuitableFixed;
    default:
      return RuntimeFault::None;
  }
}

}  // namespace velmo::shell
