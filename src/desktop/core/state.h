// The per-user state file state.json: the account's sign-in, the user's
// settings and what a session left to undo.
//
// The per-user folder (Paths.Dir, paths.h; on Linux folders 0700, files
// 0600) holds device.json (the identity; a first one made by LoadOrCreate
// through CreateFileDurably, so first starts at one moment all keep the one
// that got there first), state.json (written whole after each change, never
// more than kMaxStateFile, the page's additions bounded below),
// logs/velmo.log (+ ".1", logs.h), logs/running.json (the run mark) and
// logs/crash.log (+ ".1", run.h).
// The identity, the state and the run mark go through device::WriteFileDurably
// (device/fs.h). Tokens and the private key never reach a log line, an error
// text or a problem report.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmo::desktop {

// One saved entry of the main screen.
struct MainEntry {
  std::string ID;
  bool On = false;
  std::string Route;  // empty: automatic; else "ams" or "msk"
  std::string Name;
  std::string Exe;    // set for a program added by its file name
  friend bool operator==(const MainEntry&, const MainEntry&) = default;
};

struct Settings {
  std::map<std::string, std::string> Regions;    // game id to region id
  std::string LastGame;
  std::map<std::string, std::string> GameProcs;  // game id to the picked program
  bool SlowUpdates = true;
  bool WiFiGame = true;
  std::vector<MainEntry> Main;
  bool NoWhole = false;  // whole-game routing switched off
  friend bool operator==(const Settings&, const Settings&) = default;
};

// A value written into a game's own settings file, to be put back later.
struct HintWrite {
  std::string Game;
  std::string Path;
  std::string Was;
  std::string Wrote;
  friend bool operator==(const HintWrite&, const HintWrite&) = default;
};

struct State {
  std::string Session;  // the account's session token
  std::string Email;
  std::string Via;
  Settings Set;
  std::vector<std::string> Slowed;  // background-download policy values a session set
  bool Priority = false;            // a session set the packet-priority policy
  RawJSON Last;                     // the last-session card, or empty
  std::vector<HintWrite> Hints;
  friend bool operator==(const State&, const State&) = default;
};

// The most state.json may hold: the loader reads no more, and the save
// refuses a state whose file would be larger.
inline constexpr std::size_t kMaxStateFile = 1 << 20;

// Bounds on what the page and the service can put into the state, far above
// real use (lengths in bytes of UTF-8). The loader applies them too, so a
// file written by hand or by an older build is cut to what the page could
// have made.
inline constexpr std::size_t kMaxIDBytes = 128;       // a game, region or entry id
inline constexpr std::size_t kMaxNameBytes = 256;     // a main-screen entry's name or file name
inline constexpr std::size_t kMaxMainEntries = 200;
inline constexpr std::size_t kMaxFixedRegions = 200;  // games with a fixed region
inline constexpr std::size_t kMaxEmailBytes = 254;    // an e-mail address
inline constexpr std::size_t kMaxTokenBytes = 4096;   // a session or device token
inline constexpr std::size_t kMaxLastCard = 64 << 10; // the last-session card's JSON
inline constexpr std::size_t kMaxGameProcs = 500;     // games with a picked program
inline constexpr std::size_t kMaxHints = 64;          // values written into games' settings files
inline constexpr std::size_t kMaxPathBytes = 4096;    // a game settings file's path
inline constexpr std::size_t kMaxValueBytes = 1024;   // a value in such a file, as it was or as written
inline constexpr std::size_t kMaxSlowed = 32;         // background-download policy values

// What the loader dropped for being over a bound: how many entries of each
// key (a text cut counts as one).
struct StateDrops {
  std::size_t session = 0, email = 0, lastGame = 0, regions = 0, gameProcs = 0, main = 0, last = 0, hints = 0,
              slowed = 0;
  bool any() const { return session + email + lastGame + regions + gameProcs + main + last + hints + slowed > 0; }
};

// Cuts s to the bounds above: texts over their bound go (a session token
// with its sign-in method), main-screen entries with an id, name or file name
// over its bound or an id seen before go, then all past kMaxMainEntries; the
// same for fixed regions past kMaxFixedRegions, programs picked past
// kMaxGameProcs, settings-file records (a field over its bound, then past
// kMaxHints) and policy values. A state whose JSON without indentation is
// still larger than kMaxStateFile (texts re-encoded with escapes, numbers in
// another form) then loses, until it fits, the last-session card, the main
// screen's entries, the picked programs, the fixed regions, the records and
// the policy values, in this order.
StateDrops BoundState(State& s);

// The file form: JSON indented by two blanks, keys in field order, empty
// optional keys left out.
std::string EncodeState(const State& s);

// The state at path, cut to the bounds (what was dropped goes to *dropped);
// the defaults whole when the file is missing, unreadable, not a regular
// file, larger than kMaxStateFile or not valid JSON.
State LoadState(const std::string& path, StateDrops* dropped = nullptr);

// Writes s to path: the folder made for the owner only, the file written as
// path + ".tmp" (owner only), flushed and moved over path. The file form is
// used while it fits in kMaxStateFile, else the same JSON without
// indentation, so that whatever the loader took can be saved again; a state
// that does not fit even so, or that the loader would cut, is refused
// (Errc::Invalid) and the old file stays.
Result<void> SaveState(const State& s, const std::string& path);

}  // namespace velmo::desktop
