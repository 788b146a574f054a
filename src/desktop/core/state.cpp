/*
 * Turns the state into JSON and back, cuts it to its bounds, and loads and saves it. The Visit
 * functions give the keys for both directions. LoadState decodes first and then runs BoundState on
 * the result; SaveState runs BoundState on a copy and refuses a state that would lose something. A
 * new field therefore needs a key in Visit and, if it can grow, a bound in BoundState.
 */
#include "desktop/core/state.h"

#include <algorithm>

#include "base/jsonx.h"
#include "base/readfile.h"
#include "base/strings.h"
#include "device/fs.h"

namespace velmo::desktop {

// The order of the calls is the order of the keys in the file. Keys marked O are left out when
// empty.
template <class IO>
void Visit(IO& io, MainEntry& r) {
  constexpr int O = json::kOmitEmpty;
  io("id", r.ID);
  io("on", r.On);
  io("route", r.Route, O);
  io("name", r.Name, O);
  io("exe", r.Exe, O);
}

template <class IO>
void Visit(IO& io, Settings& r) {
  constexpr int O = json::kOmitEmpty;
  io("regions", r.Regions, O);
  io("last_game", r.LastGame, O);
  io("game_procs", r.GameProcs, O);
  // These two default to true, so they are written even when false: a false left out would load
  // back as true. no_whole defaults to false and can be left out.
  io("slow_updates", r.SlowUpdates);
  io("wifi_game", r.WiFiGame);
  io("main", r.Main, O);
  io("no_whole", r.NoWhole, O);
}

template <class IO>
void Visit(IO& io, HintWrite& r) {
  io("game", r.Game);
  io("path", r.Path);
  io("was", r.Was);
  io("wrote", r.Wrote);
}

template <class IO>
void Visit(IO& io, State& r) {
  constexpr int O = json::kOmitEmpty;
  io("session", r.Session, O);
  io("email", r.Email, O);
  io("via", r.Via, O);
  io("settings", r.Set);
  io("slowed", r.Slowed, O);
  io("priority", r.Priority, O);
  io("last", r.Last, O);
  io("hints", r.Hints, O);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::MainEntry)
VELMO_JSON(velmo::desktop::Settings)
VELMO_JSON(velmo::desktop::HintWrite)
VELMO_JSON(velmo::desktop::State)

namespace velmo::desktop {

std::string EncodeState(const State& s) { return ToJSONIndent(s, 2); }

StateDrops BoundState(State& s) {
  StateDrops d;
  // A text over its bound is cleared whole, not shortened: a token of 4097 bytes becomes empty and
  // counts as one drop.
  auto cut = [](std::string& text, std::size_t bound, std::size_t& count) {
    if (text.size() <= bound) return false;
    text.clear();
    ++count;
    return true;
  };
  if (cut(s.Session, kMaxTokenBytes, d.session)) s.Via.clear();
  cut(s.Email, kMaxEmailBytes, d.email);
  cut(s.Set.LastGame, kMaxIDBytes, d.lastGame);
  if (s.Last.text.size() > kMaxLastCard) {
    s.Last = RawJSON{};
    ++d.last;
  }

  auto& regions = s.Set.Regions;
  std::size_t kept = 0;
  // An entry with an oversized text does not use up a place. The map runs in key order, so past
  // the limit the entries with the greatest ids go.
  for (auto it = regions.begin(); it != regions.end();) {
    if (it->first.size() > kMaxIDBytes || it->second.size() > kMaxIDBytes || kept == kMaxFixedRegions) {
      it = regions.erase(it);
      ++d.regions;
    } else {
      ++kept;
      ++it;
    }
  }
  std::size_t picked = 0;
  std::erase_if(s.Set.GameProcs, [&](const auto& kv) {
    bool over = kv.first.size() > kMaxIDBytes || kv.second.size() > kMaxNameBytes || picked == kMaxGameProcs;
    d.gameProcs += over;
    picked += !over;
    return over;
  });
  std::erase_if(s.Hints, [&, kept = std::size_t{0}](const HintWrite& h) mutable {
    bool over = h.Game.size() > kMaxIDBytes || h.Path.size() > kMaxPathBytes || h.Was.size() > kMaxValueBytes ||
                h.Wrote.size() > kMaxValueBytes || kept == kMaxHints;
    d.hints += over;
    kept += !over;
    return over;
  });
  std::erase_if(s.Slowed, [&, kept = std::size_t{0}](const std::string& v) mutable {
    bool over = v.size() > kMaxNameBytes || kept == kMaxSlowed;
    d.slowed += over;
    kept += !over;
    return over;
  });

  std::vector<MainEntry> main;
  main.reserve(std::min(s.Set.Main.size(), kMaxMainEntries));
  for (auto& e : s.Set.Main) {
    bool over = e.ID.empty() || e.ID.size() > kMaxIDBytes || e.Name.size() > kMaxNameBytes ||
                e.Exe.size() > kMaxNameBytes || main.size() == kMaxMainEntries;
    // Compared with the entries already kept, so the first of two equal ids stays and an entry
    // dropped earlier does not block a later one.
    bool again = !over && std::any_of(main.begin(), main.end(), [&](const MainEntry& m) { return m.ID == e.ID; });
    if (over || again) ++d.main;
    else main.push_back(std::move(e));
  }
  s.Set.Main = std::move(main);

  // What loads must save again: re-encoded, the texts may take escapes and
  // the last card's numbers another form.
  auto fits = [&] { return ToJSON(s).size() <= kMaxStateFile; };
  if (!fits() && !s.Last.empty()) {
    s.Last = RawJSON{};
    ++d.last;
  }
  // Clears a list whole, and only while the state is still too large. Its entries are added to
  // those already cut one by one above.
  auto drop = [&](auto& list, std::size_t& count) {
    if (fits()) return;
    count += list.size();
    list.clear();
  };
  drop(s.Set.Main, d.main);
  drop(s.Set.GameProcs, d.gameProcs);
  drop(s.Set.Regions, d.regions);
  drop(s.Hints, d.hints);
  drop(s.Slowed, d.slowed);
  return d;
}

// On the early returns *dropped is left untouched, so a caller should pass a fresh one.
State LoadState(const std::string& path, StateDrops* dropped) {
  auto text = ReadRegularFile(path, {.limit = kMaxStateFile});
  if (!text) return State{};
  auto st = FromJSON<State>(*text);
  if (!st) return State{};
  StateDrops d = BoundState(*st);
  if (dropped) *dropped = d;
  return *st;
}

Result<void> SaveState(const State& s, const std::string& path) {
  std::string text = EncodeState(s);
  // Both size checks and the bounds check come before the write, so a refused state never touches
  // the old file.
  if (text.size() > kMaxStateFile) text = ToJSON(s);
  if (text.size() > kMaxStateFile)
    return Fail(Errc::Invalid, Cat("save ", path, ": ", text.size(), " bytes, more than the ", kMaxStateFile,
                                   " that can be read back"));
  if (State bounded = s; BoundState(bounded).any())
    return Fail(Errc::Invalid, Cat("save ", path, ": the state is over the bounds it is loaded with"));
  return device::WriteFileDurably(path, text);
}

}  // namespace velmo::desktop
