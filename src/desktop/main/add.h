// The add window (the rows of one section: chat apps, browsers, launchers or
// running network programs), the chat apps found on the computer for an empty
// main screen, and the edits of the saved entries.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/main/items.h"
#include "desktop/main/screen.h"

namespace velmo::desktop {

struct MainCandidate : MainLook {
  std::string Sub, Exe;
  bool Installed = false, Running = false, Added = false, Far = false;
  friend bool operator==(const MainCandidate&, const MainCandidate&) = default;
};
// The page's JSON of a section's rows (a list, never null).
std::string EncodeCandidates(const std::vector<MainCandidate>& rows);

// The number, a blank and the noun's form for one, a few or many.
std::string plural(std::int64_t n, std::string_view one, std::string_view few, std::string_view many);
// "3 TCP-соединения, UDP" and the like; empty when both counts are 0.
std::string connText(std::int64_t tcp, std::int64_t udp);

using RunningTest = std::function<bool(const std::vector<std::string>&)>;
std::vector<MainCandidate> programCandidates(std::string_view section, const std::set<std::string>& added,
                                             const RunningTest& running);

// The page operation: the rows of "chat", "web", "launcher" or "proc"
// (the network programs of MainParts::candidates, less the known and the
// catalogue's executables).
Result<std::vector<MainCandidate>> MainCandidates(App& a, const std::string& section);

// The found chat apps, scanned at most once per kFoundFresh / scanned now.
std::vector<MainFound> mainFound(App& a);
std::vector<MainFound> scanFound(App& a);
bool appInstalled(App& a, std::string_view id);

inline constexpr Duration kFoundFresh = std::chrono::seconds(30);

// ---- edits of the saved entries; each answers with the main view ----
// Each is saved under App.mu before the apply under App.mainOp (main/edits.cpp).
// A free program may be neither this program itself nor one of the system
// programs that learn::ignoredPrograms lists.

Result<MainView> MainAdd(App& a, const std::string& id, const std::string& name, const std::string& exe);
Result<MainView> MainAddFound(App& a);
Result<MainView> MainRemove(App& a, const std::string& id);
Result<MainView> MainToggle(App& a, const std::string& id, bool on);
Result<MainView> MainRoute(App& a, const std::string& id, const std::string& route);

// Changes the first saved entry with this id and saves the state
// (App::changeState); the UIError "unknown_entry" when there is none.
Result<void> mainEdit(App& a, const std::string& id, const std::function<void(MainEntry&)>& change);
// Applies the current plan when the main screen is on; the view, or the
// apply's failure (the edit stays saved).
Result<MainView> mainChanged(App& a);

}  // namespace velmo::desktop
