// Plugs the main screen into the App: its page operations, the shutdown hook
// and the last-session card.
#pragma once

#include "desktop/app.h"
#include "desktop/mainscreen.h"

namespace velmo::desktop {

// Puts MainState, MainPower, MainAdd, MainAddFound, MainRemove, MainToggle,
// MainRoute and MainCandidates into hooks.operations, sets mainShutdown and
// rememberLast, and keeps parts as the main screen's way to the live session.
void InstallMainOperations(Hooks& hooks, MainParts parts = {});

}  // namespace velmo::desktop
