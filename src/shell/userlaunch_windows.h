// Starting what the user asked for (a web address, a program) as the user:
// the elevated program hands it to the desktop's own shell, Explorer, which
// runs with the signed-in user's unelevated rights, so the browser a link
// opens carries none of the administrator's.
#pragma once

#include <string>

#include "base/error.h"

namespace velmo::shell {

// Has the desktop's shell start file with args (may be empty) as the
// shell's "open" does: the desktop's window among the shell's windows, its
// browser's active view, the view's shell application object, its
// ShellExecute (IShellWindows, IShellBrowser, IShellFolderViewDual,
// IShellDispatch2). Run on a thread in a single-threaded COM apartment.
// Errc::Unavailable when there is no desktop shell to hand it to (Explorer
// not running): then nothing is started, never as this process.
Result<void> LaunchAsDesktopUser(const std::wstring& file, const std::wstring& args);

}  // namespace velmo::shell
