// The main screen's way to the live session, and the live session's hooks
// into the main screen: the two halves that let the program's main screen
// drive the real live acceleration.
#pragma once

#include "desktop/live/live.h"
#include "desktop/main/screen.h"

namespace velmo::desktop {

// The live-session members of MainParts over start, stopLive and endLive;
// the add window's members stay unset (the computer's own). start runs
// startLive with the main screen's options and gives the session it
// published in App.live (a null pointer when the start only gave the view of
// a session that ran before) within the main screen's context, whose end
// cancels it, waiting for the live slot or connecting. setPrograms, apps, refreshApps and split go through the
// ConnSession (Pick, Apps, RefreshApps, Split).
MainParts liveMainParts();

// Sets the main-screen members of env (mainOn, mainApps, mainYieldInOp,
// mainTakeOver, mainOff, mainSessionEnded) that are still unset.
void plugMainScreen(LiveEnv& env);

}  // namespace velmo::desktop
