// The page operations of the self-update, for the App's operation table.
#pragma once

#include <memory>

#include "desktop/core/app.h"
#include "desktop/core/operations.h"
#include "desktop/install/update.h"

namespace velmo::desktop {

// Registers CheckUpdate, ApplyUpdate and UpdateStatus. All three share one
// Updater, made at the first call from opts and the App's version, log and
// clock (each taken only where opts leaves it unset); a successful
// ApplyUpdate calls the App's quit UpdaterOptions::QuitDelay later.
void AddUpdateOperations(OperationTable& table, App& app, UpdaterOptions opts = {});

}  // namespace velmo::desktop
