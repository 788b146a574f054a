// The program of the window's test: it runs with the stand-in WebView2
// loader beside it, which no publisher signs, so this build alone takes its
// companions unchecked. It is built with the tests only, never shipped.
#include "base/companion_windows.h"

namespace {

const bool kUnchecked = [] {
  velmo::win::SetCompanionCheckForTests([](const std::wstring&) { return velmo::Result<void>(velmo::Ok()); });
  return true;
}();

}  // namespace
