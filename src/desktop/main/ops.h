// Plugs the main screen into the App: its hooks (the shutdown, the
// last-session card and its way to the live session) and its page
// operations.
#pragma once

#include "desktop/core/app.h"
#include "desktop/main/screen.h"
#include "desktop/core/operations.h"

namespace velmo::desktop {

// Sets mainShutdown and rememberLast, and keeps parts as the main screen's
// way to the live session; before App::New.
void InstallMainHooks(Hooks& hooks, MainParts parts = {});

// Registers MainState, MainPower, MainAdd, MainAddFound, MainRemove,
// MainToggle, MainRoute and MainCandidates.
void AddMainOperations(OperationTable& table, App& app);

}  // namespace velmo::desktop
