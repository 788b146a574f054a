/*
 * Hands an argument list to posix_spawn and turns a failed start into an IO error.
 */
#include "desktop/install/spawn_linux.h"

#include <spawn.h>

#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace velmo::desktop {

Result<void> StartProgram(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns its error number rather than setting errno, so rc is what strerror gets.
  if (rc != 0) return Fail(Errc::IO, Cat("start ", args[0], ": ", std::strerror(rc)));
  return {};
}

}  // namespace velmo::desktop
