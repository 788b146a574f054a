// The learn dialog's page operations, for the operation table.
#pragma once

#include "desktop/core/app.h"
#include "desktop/learn/learn.h"
#include "desktop/core/operations.h"

namespace velmo::desktop {

// Registers LearnProcesses, LearnStart, LearnGame, LearnState, LearnCancel
// and GameServers, built over parts.
void AddLearnOperations(OperationTable& table, App& app, LearnParts parts = {});

}  // namespace velmo::desktop
