// What a failed creation of the WebView2 environment says about the runtime,
// by the results WebView2 documents for it, so that the window's error
// names the runtime's trouble in the program's own words.
#pragma once

#include <cstdint>

namespace velmo::shell {

enum class RuntimeFault {
  None,             // another failure: its result is the error
  NotInstalled,     // no runtime, or none new enough, was found
  UnsuitableFixed,  // the fixed runtime the system points to cannot be used
};

// hr: the HRESULT of CreateCoreWebView2EnvironmentWithOptions or of its
// completion.
RuntimeFault FaultOfEnvironment(std::uint32_t hr);

}  // namespace velmo::shell
