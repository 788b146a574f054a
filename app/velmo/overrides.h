// Where a test build of the program moves the installation and the release
// server: a test executable fills these before Main runs; the program
// itself leaves them empty.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "desktop/install/installer.h"
#include "desktop/install/update.h"
#include "shell/shell.h"

namespace velmo::startup {

struct Overrides {
  std::function<void(desktop::LinuxInstallPaths&)> install;
  std::function<void(desktop::UpdaterOptions&)> update;
  // Called once the window has started, with the page's operations: a test
  // build plays the page's part with them.
  std::function<void(std::vector<shell::Operation>)> started;
};
Overrides& TestOverrides();

// The installation the start-up, the side modes and the page share.
std::shared_ptr<desktop::Installer> SharedInstaller();
// This system's update platform over that installation.
std::shared_ptr<desktop::UpdatePlatform> NewUpdatePlatform();

}  // namespace velmo::startup
