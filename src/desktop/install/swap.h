// Replacing a file that may be in use, the running executable included: the
// new bytes go to the path with ".new" appended and are renamed over it.
//
// The running executable is swapped so that its path always holds a whole
// program. Where a rename over a running file replaces it in one step
// (Linux), the swap is that rename. Where it does not (Windows: no name of a
// running image can be removed or renamed over while the image is mapped),
// the new program is left staged at the ".new" name: the old one starts it
// from there and ends, and the staged program, once the old one has ended,
// renames itself over the path in one step (a running image may be renamed)
// and starts the program at the path (CompleteSwap). A cut anywhere leaves
// the old program or the new one at the path, and at worst a ".new" file
// that the next start clears.
//
// ReplaceFile, for a file no program of ours runs from, moves a file that
// cannot be renamed over aside to a displaced name (".<time in base 36>.old")
// first; RestoreSwap, run at every start, puts the new file (or else the
// displaced one) back when that was cut off between its two renames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace velmo::desktop {

// The file operations the swap needs.
class SwapFiles {
 public:
  virtual ~SwapFiles() = default;
  // Writes bytes to path, created anew with mode (never through a link,
  // never into a file another user made), and flushes it to disk.
  virtual Result<void> Write(const std::string& path, std::string_view bytes, unsigned mode) = 0;
  // Renames from over to; Errc::NotFound when from does not exist.
  virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> Remove(const std::string& path) = 0;
  virtual void Sleep(Duration d) = 0;
  // The current Unix time in nanoseconds.
  virtual std::int64_t UnixNanos() = 0;
  // True when a rename over a file in use (a running program) replaces it
  // in one step, so that the path never lacks a file.
  virtual bool RenamesOverRunning() { return false; }
};
// The Linux adapter.
std::shared_ptr<SwapFiles> NewLinuxSwapFiles();
// The Windows adapter.
std::shared_ptr<SwapFiles> NewWindowsSwapFiles();

// The temporary copy of a file being replaced.
std::string NewName(const std::string& path);
// The displaced file: path, ".", nanos in base 36, ".old".
std::string DisplacedName(const std::string& path, std::int64_t nanos);

// Up to 10 renames 200 ms apart (a sleep after each failure); the last error.
// A missing from (Errc::NotFound) ends it at once.
Result<void> RenameRetry(SwapFiles& fs, const std::string& from, const std::string& to);
// Replaces a file that may be in use (mode 0755).
Result<void> ReplaceFile(SwapFiles& fs, const std::string& path, std::string_view bytes);
// How SwapExe left the new program.
enum class Swapped {
  InPlace,  // at the path
  Staged,   // at NewName(path), to be started from there and to finish the swap itself
};
// Replaces the running executable in one rename where the system allows it,
// else writes the new program to NewName(path) and leaves the path as it is.
// A failure leaves the path as it was and no ".new" file.
Result<Swapped> SwapExe(SwapFiles& fs, const std::string& path, std::string_view bytes);
// Finishes a staged swap, run by the staged program once the old one has
// ended: renames NewName(path) over path in one step (retried as
// RenameRetry does). A failure leaves the old program at the path.
Result<void> CompleteSwap(SwapFiles& fs, const std::string& path);

// Puts a file back at path when a swap was cut off after moving the old one
// aside: the ".new" file (complete, since it is flushed before anything is
// moved), else the newest displaced one. siblings: the paths of the files
// in path's folder. True when something was put back.
Result<bool> RestoreSwap(SwapFiles& fs, const std::string& path, const std::vector<std::string>& siblings);

}  // namespace velmo::desktop
