#include "desktop/state.h"

#include "base/jsonx.h"
#include "base/readfile.h"
#include "base/strings.h"
#include "device/fs.h"

namespace velmo::desktop {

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

State LoadState(const std::string& path) {
  auto text = ReadRegularFile(path, {.limit = kMaxStateFile});
  if (!text) return State{};
  auto st = FromJSON<State>(*text);
  if (!st) return State{};
  return *st;
}

Result<void> SaveState(const State& s, const std::string& path) {
  std::string text = EncodeState(s);
  if (text.size() > kMaxStateFile)
    return Fail(Errc::Invalid, Cat("save ", path, ": ", text.size(), " bytes, more than the ", kMaxStateFile,
                                   " that can be read back"));
  return device::WriteFileDurably(path, text);
}

}  // namespace velmo::desktop
