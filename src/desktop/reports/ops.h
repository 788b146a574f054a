// The page operations of problem reports and diagnostics, for the operation
// table.
#pragma once

#include "desktop/core/app.h"
#include "desktop/core/operations.h"

namespace velmo::desktop {

// Registers SendReport and Diagnose over the App's methods.
void AddReportOperations(OperationTable& table, App& app);

}  // namespace velmo::desktop
