// The main screen as the page draws it: the header (power, busy word, the
// edge of the running session, one-shot notices) and one card per entry.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/jsonx.h"
#include "desktop/live/forecast.h"
#include "desktop/main/screen.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

// How a row of the main screen looks, on its card and in the add window:
// its id, kind, name, label, colour and picture version.
struct MainLook {
  std::string ID, Kind, Name, Short, Hue, Icon;
  friend bool operator==(const MainLook&, const MainLook&) = default;
};
// The look's JSON keys, the first of every row that has one.
template <class IO>
void visitLook(IO& io, MainLook& r) {
  io("id", r.ID);
  io("kind", r.Kind);
  io("name", r.Name);
  io("short", r.Short);
  io("hue", r.Hue);
  io("icon", r.Icon, json::kOmitEmpty);
}

struct MainEntryView : MainLook {
  std::string What;
  bool On = false;
  std::string Route;
  std::string State;  // "off", "ready", "wait" or "live"
  bool Running = false;
  std::string Exe;
  std::string Via;
  double Ms = 0;
  bool Far = false;
  bool Whole = false;
  std::string Why;
  friend bool operator==(const MainEntryView&, const MainEntryView&) = default;
};

struct MainView {
  bool On = false;
  std::string Busy;
  std::int64_t Since = 0;
  std::string Error, ErrorCode, Ended;
  std::string Edge, EdgeID;
  double EdgeMs = 0;
  bool Split = false;
  bool WholeGames = false;
  std::vector<MainEntryView> Entries;
  std::vector<MainFound> Found;
  RawJSON Last;
  std::vector<std::string> Moved;
};

// The page's JSON: "entries" is never null.
std::string EncodeMainView(const MainView& v);

inline constexpr const char* kFarWhy = texts::kFarWhy;

// What the view reads of the main screen's own running session.
struct OwnSession {
  std::shared_ptr<LiveSession> sess;
  std::string edge, edgeCity;
  std::string firstExitCity;  // of the start view's first app route
};
OwnSession ownSession(const std::shared_ptr<LiveSession>& s);

// The page operation "MainState": never fails; consumes the one-shot notices.
MainView MainStateView(App& a);

MainEntryView mainCard(App& a, const std::set<std::string>& running, const OwnSession* own, const MainItem& it,
                       const MainState& m);
// The card's way and ping.
std::pair<std::string, double> mainVia(App& a, const OwnSession* own, const MainItem& it);
// The cached forecast of a game (maybe stale, maybe none); a stale one is
// refreshed in the background, one refresh per game at a time.
std::shared_ptr<const EstimateView> cachedEstimate(App& a, const std::string& game);
// The ping of an answering edge in the cached edge list, else 0.
double edgeMs(App& a, const std::string& id);

}  // namespace velmo::desktop
