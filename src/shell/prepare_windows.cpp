#include "shell/shell.h"

namespace velmo::shell {

// WebView2 starts its own processes when the window asks for them.
void PrepareWindow() {}

}  // namespace velmo::shell
