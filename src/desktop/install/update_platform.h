// The update platform's work, written once over the few calls it needs of
// the system (update_linux.cpp, update_windows.cpp give them).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/install/update.h"

namespace velmo::desktop {

class SwapFiles;

// What the update platform asks of the system.
class UpdateSystem {
 public:
  virtual ~UpdateSystem() = default;
  // The running executable's path; empty when the system cannot say.
  virtual std::string OwnExe() = 0;
  // a and b name the same file, by this system's rules for paths.
  virtual bool SamePath(const std::string& a, const std::string& b) = 0;
  // Starts args[0] with args, not waiting for it; no shell is involved.
  virtual Result<void> Start(const std::vector<std::string>& args) = 0;
  // This process's id, as the "--wait" argument carries it.
  virtual std::string ProcessId() = 0;
  // The characters that end a folder in a path.
  virtual std::string_view Separators() = 0;
  // What follows "Velmo-Setup-<version>" in the setup's file name.
  virtual std::string_view SetupSuffix() = 0;
  // The file operations that write the setup and swap the executable.
  virtual std::shared_ptr<SwapFiles> Files() = 0;
};

// The platform on sys. With in set the installation names the executable
// and records the version after a swap; else installedExe is the executable.
std::shared_ptr<UpdatePlatform> NewUpdatePlatformOn(std::unique_ptr<UpdateSystem> sys, std::string installedExe,
                                                    std::shared_ptr<Installer> in);

}  // namespace velmo::desktop
