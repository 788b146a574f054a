// The program's entry: command line, elevation, side modes, the choice of
// installer or application, the App, the runtime check and the window.
#pragma once

namespace velmo::startup {

// The program's exit code.
int Main(int argc, char** argv);

}  // namespace velmo::startup
