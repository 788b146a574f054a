// The program's start-up: see startup.h. Started as a served user's window
// (shell.h), the program is that window and nothing else.
#include <string_view>

#include "shell/shell.h"
#include "velmo/startup.h"

std::span<const velmo::shell::Asset> FrontendAssets();

int main(int argc, char** argv) {
  if (argc == 2 && argv[1] == velmo::shell::kWindowProcessFlag) return velmo::shell::WindowProcess(FrontendAssets());
  return velmo::startup::Main(argc, argv);
}
