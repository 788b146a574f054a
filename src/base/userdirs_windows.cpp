// On Windows the elevated program runs as the same user (an administrator
// confirming the prompt), so the user's folders are the process's own.
#include <windows.h>

#include <filesystem>
#include <string>

#include "base/environ.h"
#include "base/userdirs.h"

namespace velmo {

UserDirs TheUserDirs() {
  UserDirs d;
  d.Home = EnvText("USERPROFILE");
  d.Config = EnvText("APPDATA");
  if (d.Config.empty() && !d.Home.empty()) d.Config = d.Home + "\\AppData\\Roaming";
  d.Data = EnvText("LOCALAPPDATA");
  return d;
}

// Files the program makes in its own user's folders are that user's already.
Result<void> HandToUser(const std::string&) { return Ok(); }
Result<void> MakeUserDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errc::IO, "mkdir " + dir + ": " + ec.message());
  return Ok();
}
Result<void> HandOver(const std::string&, unsigned, unsigned) {
  return Fail(Errc::Unsupported, "files are not given to a user id on this system");
}

}  // namespace velmo
