// The Windows window with its WebView2 loader taken from a given file, for
// the tests; Run takes WebView2Loader.dll from the program's folder.
#pragma once

#include <string>

#include "shell/shell.h"

namespace velmo::shell {

Result<void> RunWithLoader(Options opts, const std::wstring& loaderPath);

}  // namespace velmo::shell
