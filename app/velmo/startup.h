// The program's entry: command line, elevation, side modes, the choice of
// installer or application, the App, the runtime check and the window.
//
// In that order: the flags; elevation (not root: the program relaunches
// itself through pkexec and ends with 0 once pkexec has turned into the
// elevated copy; a dismissed prompt also ends it with 0, silently, a refusal
// with 1 and a box; the installed copy relaunches through its start task's
// place); the side modes (--update, waiting for --wait, and --uninstall
// [--quiet]); the mode ("app" when portable or installed, else "install",
// the installer window, which takes no lock); the single-instance lock (mode
// "app" only, before the App is built; one that cannot be taken ends the
// start with a box and 1, never with a second window); NewApp; the runtime check; and
// shell::Run. The installer part (install_linux.cpp) is one
// desktop::Installer shared by the side modes, the start task and the page's
// install and update operations.
//
// The test build (testbuild/, target velmo_testbuild) is this program plus
// testbuild.cpp, which fills TestOverrides() (overrides.h) before Main; the
// shipped program has no such code. Its Linux tests (startup_test) run the
// real program with the real App under Xvfb against a fake service, and the
// update end to end against velmo-sim's --release; bench_window.sh times the
// window. scripts/run.sh runs the program inside velmo-sim's client
// namespace with its per-user folder under build/run/config.
#pragma once

namespace velmo::startup {

// The program's exit code.
int Main(int argc, char** argv);

}  // namespace velmo::startup
