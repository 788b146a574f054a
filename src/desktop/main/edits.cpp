// The edits of the main screen's saved entries. Each changes the settings
// under App.mu and saves them, releases App.mu, and only then applies the new
// plan under App.mainOp: at once when the lock is free, else when the
// operation that holds it lets go (the edit returns without waiting).
#include <algorithm>

#include "base/strings.h"
#include "desktop/main/add.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

namespace {

bool listed(const std::vector<MainEntry>& list, const std::string& id) {
  return std::any_of(list.begin(), list.end(), [&](const MainEntry& e) { return e.ID == id; });
}

// Programs that must never be routed whole by their name: this program
// itself, the system's service hosts and the other system programs that the
// network-program list leaves out.
bool refusedExe(App& a, const std::string& exe) {
  std::string lower = ToLower(exe);
  if (std::find(learn::ignoredPrograms.begin(), learn::ignoredPrograms.end(), lower) != learn::ignoredPrograms.end())
    return true;
  std::shared_ptr<const MainParts> parts;
  {
    std::lock_guard lk(a.mainMu);
    parts = mainOf(a).live;
  }
  std::string own = ToLower(parts->ownExe());
  return !own.empty() && own == lower;
}

Error tooMany() {
  return UIFail("too_many", Cat(texts::kMainFull, kMaxMainEntries, texts::kMainFullTail));
}

}  // namespace

Result<MainView> mainChanged(App& a) {
  Result<void> r = Ok();
  if (mainOn(a)) {
    // Marked before the try, so that either this call or the holder's
    // letting go applies it.
    {
      std::lock_guard lk(a.mainMu);
      mainOf(a).pending = true;
    }
    MainOp op(a, Duration::zero());
    if (op.held() && mainTakePendingInOp(a)) r = mainApplyInOp(a);
  }
  MainView v = MainStateView(a);
  if (!r) return Fail(r.error());
  return v;
}

Result<void> mainEdit(App& a, const std::string& id, const std::function<void(MainEntry&)>& change) {
  return a.changeState([&](State& s) -> Result<void> {
    for (auto& e : s.Set.Main) {
      if (e.ID != id) continue;
      change(e);
      return Ok();
    }
    return Fail(UIFail("unknown_entry", texts::kNotOnMain));
  });
}

Result<MainView> MainAdd(App& a, const std::string& id, const std::string& name, const std::string& exe) {
  MainEntry e{.ID = id, .On = true};
  if (id.starts_with("proc-") || !exe.empty()) {
    if (!exeOK(exe) || refusedExe(a, exe)) return Fail(UIFail("bad_process", texts::kPickFromList));
    e.ID = procID(exe);
    e.Exe = exe;
    e.Name = std::string(TrimSpace(name));
    if (e.Name.size() > kMaxNameBytes) return Fail(UIFail("bad_name", texts::kNameTooLong));
  } else {
    std::vector<apitypes::GameSummary> catalog;
    if (auto c = a.catalog->catalog(a.tasks()); c && *c) catalog = **c;
    auto it = e.ID.size() > kMaxIDBytes ? std::nullopt : resolve(e, catalog, pickedProcs(a));
    if (!it) return Fail(UIFail("unknown_game", texts::kProgramGone));
    if (it->Kind == "game")
      return Fail(UIFail("game", texts::kGamesOnPlay));
  }
  auto kept = a.changeState([&](State& s) -> Result<void> {
    if (listed(s.Set.Main, e.ID)) return Ok();
    if (s.Set.Main.size() >= kMaxMainEntries) return Fail(tooMany());
    s.Set.Main.push_back(e);
    return Ok();
  });
  if (!kept) return Fail(kept.error());
  return mainChanged(a);
}

Result<MainView> MainAddFound(App& a) {
  std::vector<MainFound> found = mainFound(a);
  if (found.empty()) return Fail(UIFail("nothing_found", texts::kNothingFound));
  auto kept = a.changeState([&](State& s) -> Result<void> {
    std::vector<MainEntry> added;
    for (const auto& f : found)
      if (!listed(s.Set.Main, f.ID) && !listed(added, f.ID)) added.push_back(MainEntry{.ID = f.ID, .On = true});
    if (s.Set.Main.size() + added.size() > kMaxMainEntries) return Fail(tooMany());
    s.Set.Main.insert(s.Set.Main.end(), added.begin(), added.end());
    return Ok();
  });
  if (!kept) return Fail(kept.error());
  return mainChanged(a);
}

Result<MainView> MainRemove(App& a, const std::string& id) {
  auto kept = a.changeState([&](State& s) {
    std::erase_if(s.Set.Main, [&](const MainEntry& e) { return e.ID == id; });
    return Ok();
  });
  if (!kept) return Fail(kept.error());
  return mainChanged(a);
}

Result<MainView> MainToggle(App& a, const std::string& id, bool on) {
  if (auto r = mainEdit(a, id, [on](MainEntry& e) { e.On = on; }); !r) return Fail(r.error());
  return mainChanged(a);
}

Result<MainView> MainRoute(App& a, const std::string& id, const std::string& route) {
  if (!route.empty() && route != "msk" && route != "ams") return Fail(UIFail("bad_route", texts::kNoSuchRoute));
  if (route == "msk") {
    for (const auto& it : mainItems(a))
      if (it.entry.ID == id && it.Far)
        return Fail(UIFail("far", texts::kFarBlocked));
  }
  if (auto r = mainEdit(a, id, [&route](MainEntry& e) { e.Route = route; }); !r) return Fail(r.error());
  return mainChanged(a);
}

}  // namespace velmo::desktop
