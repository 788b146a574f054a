// Replacing a file that may be in use, the running executable included: the
// new bytes go to the path with ".new" appended and are renamed over it; a
// file that cannot be renamed over is first moved aside to a displaced name
// (".<time in base 36>.old"), which the next start clears. Where the system
// cannot replace a running file in one step, a swap cut off between its two
// renames leaves nothing at the path: RestoreSwap, run at every start, puts
// the new file (or else the displaced one) back. On Windows no name of a
// running image can be removed or renamed over while the image is mapped,
// a second name (hard link) included, so moving it aside first is the only
// order open to the running program itself.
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
Result<void> RenameRetry(SwapFiles& fs, const std::string& from, const std::string& to);
// Replaces a file that may be in use (mode 0755).
Result<void> ReplaceFile(SwapFiles& fs, const std::string& path, std::string_view bytes);
// Replaces the running executable: in one rename where the system allows
// it, else by moving it aside first, with roll-back when the new file cannot
// take its name.
Result<void> SwapExe(SwapFiles& fs, const std::string& path, std::string_view bytes);

// Puts a file back at path when a swap was cut off after moving the old one
// aside: the ".new" file (complete, since it is flushed before anything is
// moved), else the newest displaced one. siblings: the paths of the files
// in path's folder. True when something was put back.
Result<bool> RestoreSwap(SwapFiles& fs, const std::string& path, const std::vector<std::string>& siblings);

}  // namespace velmo::desktop
