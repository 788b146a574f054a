// The page operations of install mode, for the App's operation table.
#pragma once

#include <memory>

#include "base/clock.h"
#include "desktop/core/app.h"
#include "desktop/install/installer.h"

namespace velmo::desktop {

class OperationTable;  // desktop/operations.h, which holds InstallOpsOptions among the table's parts

struct InstallOpsOptions {
  std::shared_ptr<Installer> installer;  // over this system's install system; without one no install operations are offered
  Duration QuitDelay = std::chrono::milliseconds(300);  // after LaunchInstalled
};

// Registers InstallInfo, ChooseInstallDir, Install and LaunchInstalled;
// without an installer it registers none.
void AddInstallOperations(OperationTable& table, App& app, InstallOpsOptions opts = {});

}  // namespace velmo::desktop
