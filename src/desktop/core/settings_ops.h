// The page operations of the program itself, its state and settings and the
// last exit, for the operation table.
#pragma once

#include "desktop/core/app.h"
#include "desktop/core/operations.h"

namespace velmo::desktop {

// Registers Version, Mode, Settings, SetSlowUpdates, SetWiFiGame, SetRegion,
// SetLastGame, OpenDocument, SetWholeGames and LastExit over the App's
// methods.
void AddSettingsOperations(OperationTable& table, App& app);

}  // namespace velmo::desktop
