// The page operations of the games list, for the operation table.
#pragma once

#include "desktop/core/app.h"
#include "desktop/core/operations.h"

namespace velmo::desktop {

// Registers Games and Running over the App's methods.
void AddGamesOperations(OperationTable& table, App& app);

}  // namespace velmo::desktop
