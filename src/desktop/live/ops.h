// The page operations of live acceleration and of the edges and forecasts
// it starts from, for the operation table.
#pragma once

#include "desktop/core/app.h"
#include "desktop/core/operations.h"

namespace velmo::desktop {

// Registers Start, Stop, Live, Network and Estimate.
void AddLiveOperations(OperationTable& table, App& app);

}  // namespace velmo::desktop
