// Start-up of the desktop program. The window and the App object come with the
// desktop package; until then the program reports its version and what it
// can do, and exits.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::puts("1.13.1");
      return 0;
    }
  }
  std::puts("Velmo 1.13.1: the window is not built yet; the tunnel and service libraries are exercised by the tests and the tools in build/tools.");
  return 0;
}
