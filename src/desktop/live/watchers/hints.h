// Game settings hints: a game that keeps its matchmaking region in a settings
// file of its own gets the user's fixed region written there, and the old
// value back when the region is automatic again. What was written is kept in
// the state (State::Hints), so that a crash or a restart loses nothing.
//
// The program runs elevated and the records come from a file the user can
// write: no file is read or written unless it lies under the user's real
// Documents folder, in a place that the game's own pattern names, reached
// without a symbolic link, and on Linux only when the file and every folder
// from it up to the served user's home are that user's. A value put back
// must be one a setting's value may be (hintValueOK), so a record cannot
// add lines to the file.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "desktop/core/state.h"

namespace velmo::desktop {

class App;

// How to steer one game's own settings file.
struct GameHint {
  // Pattern of the settings files relative to the Documents folder, one
  // entry per path component; "*" and "?" match within one component.
  std::vector<std::string> glob;
  std::string section;
  std::string key;
  std::string off;  // no preference of region; put back when nothing stood there
  std::map<std::string, std::string> values;  // region id to the game's value
};

// The games that have a hint, by catalogue game id.
const std::map<std::string, GameHint>& gameHints();

// The pattern as one path, joined with this system's separator.
std::string hintGlob(const GameHint& h);

// ---- the INI file ----

struct INILines {
  std::vector<std::string> lines;  // each with its own line ending
  std::string eol;                 // ending for new lines: "\r\n" or "\n"
};
INILines splitLines(std::string_view content);

struct INIPlace {
  std::optional<std::size_t> section;  // first header line of the section
  std::optional<std::size_t> key;      // the key's line
};
INIPlace findINI(const std::vector<std::string>& lines, std::string_view section, std::string_view key);

// The text after the line's first "=", trimmed.
std::string iniValue(std::string_view line);

// Whether text may stand as a setting's value: ASCII letters, digits and
// "-_./:" alone (what the games' values are made of), so never a line
// break, a byte 0 or a section header. Empty is the absent value.
bool hintValueOK(std::string_view value);

// A settings file larger than this is neither read nor written.
inline constexpr std::size_t kMaxHintFile = 1 << 20;

// One open settings file: a regular file with a single name, owned by the
// user it is opened for (see openHintFile; opened by its path alone, the
// owner of its folder); anything else is refused when it is opened
// (Errc::Permission).
class HintFile {
 public:
  virtual ~HintFile() = default;
  // The whole file; Errc::Invalid when it is larger than kMaxHintFile.
  virtual Result<std::string> Read() = 0;
  // Replaces the content: a new file is written beside it, takes its mode
  // and owner, and is renamed over it; on any failure the old file stays
  // whole.
  virtual Result<void> Rewrite(std::string_view data) = 0;
  // The nine permission bits.
  virtual Result<unsigned> Mode() = 0;
};

// The file at path (NotFound when absent).
Result<std::unique_ptr<HintFile>> openFile(const std::string& path);
// The file docs/rel[0]/.../rel[n-1], reached without following a symbolic
// link at any component below docs, and only when it is a regular file; a
// Permission error otherwise. Reading and writing go through this one open
// file, so nothing can be swapped in between. home is the served user's
// home: on Linux docs must lie in it, and home, every folder below it on
// the way and the file must belong to the user the program serves (the one
// it runs for when elevated, else its own), each reached from the one
// before without a link. On Windows the file must belong to the owner of
// docs, and home is not used.
Result<std::unique_ptr<HintFile>> openHintFile(const std::string& home, const std::string& docs,
                                               const std::vector<std::string>& rel);

Result<std::string> getINI(HintFile& f, std::string_view section, std::string_view key);
Result<std::string> setINI(HintFile& f, std::string_view section, std::string_view key, std::string_view value);

// The key's value; empty when the key is not there.
Result<std::string> getINI(const std::string& path, std::string_view section, std::string_view key);
// Sets the key, replacing the file (see HintFile::Rewrite) with every other
// byte unchanged; returns the previous value (empty when absent). A value
// that hintValueOK refuses is Errc::Invalid and nothing is written.
Result<std::string> setINI(const std::string& path, std::string_view section, std::string_view key,
                           std::string_view value);

// ---- where a hint may write ----

// The files that match the hint's pattern under docs, in name order.
std::vector<std::string> expandHint(const std::string& docs, const GameHint& h);
// Ok when path lies under docs where the hint's pattern names it, every
// component is a plain name, none is a symbolic link and the file is a
// regular file; a Permission error otherwise (NotFound when it is gone).
Result<void> checkHintPath(const std::string& docs, const GameHint& h, const std::string& path);
// The checked file opened for reading and writing (see openHintFile).
Result<std::unique_ptr<HintFile>> openChecked(const std::string& home, const std::string& docs, const GameHint& h,
                                              const std::string& path);

// ---- the session's event ----


struct HintEvent {
  std::string kind;  // "warn" when the game already runs, else "info"
  std::string text;
  std::string note;
};
// The event of a session start that wrote the game's settings: name is the
// game's display name, city the city of the session's region, running
// whether a process of the game runs already.
HintEvent hintEvent(const std::string& name, const std::string& city, bool running);

// ---- applying and putting back ----

// What applyGameHint and restoreGameHints work on: the state's records under
// their lock, how to save them, the log, the Documents folder and the home
// of the user served.
struct HintPlace {
  std::mutex* mu = nullptr;
  std::vector<HintWrite>* hints = nullptr;
  std::function<void()> save;  // called with *mu held
  Logger log;
  std::function<std::string()> documentsDir;
  std::function<std::string()> homeDir;
};

// Writes the region's value into the game's settings files; returns the
// region when a file was written or already held the value, else "". A file
// whose old value could not be recorded or put back is left as it is.
std::string applyGameHint(HintPlace& p, const std::string& game, const std::string& region);
// Puts back what was written for the game; a record whose file fails the
// checks, or whose old value hintValueOK refuses, is not acted on (a
// warning) and goes.
void restoreGameHints(HintPlace& p, const std::string& game);

// The same on the App: its state, mu, saveState, log, the system's
// Documents folder and the served user's home.
HintPlace hintPlaceOf(App& a);
std::string applyGameHint(App& a, const std::string& game, const std::string& region);
void restoreGameHints(App& a, const std::string& game);

}  // namespace velmo::desktop
