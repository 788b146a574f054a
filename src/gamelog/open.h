// Opening a game's log for reading while the game goes on writing it. The
// log is read in pieces, each through its own short open with every kind of
// sharing, so the game can still append to, truncate, replace or remove the
// file; a FIFO or a device in its place is refused without waiting on it.
// The whole log is read in one pass, a piece at a time (memory stays small
// whatever its size); of a log longer than the bound only its tail is
// read, from the first line that begins within its last bound bytes. A log
// replaced while it is read (the path naming another file than the one
// opened) ends the reading where the first file was left, so no text is
// ever made of two files.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "base/error.h"

namespace velmo::gamelog {

// Never more than this much of a log is read: its last bytes. Far beyond
// any real log, so that one is read whole; a bound on the time a read
// takes, not on its memory.
inline constexpr std::uint64_t kMaxLogRead = 64ull << 30;

// The bytes of a log up to where it stood when opened.
class LogStream : public std::istream {
 public:
  using std::istream::istream;
  // True once the reading ended because the path names another file now.
  virtual bool replaced() const = 0;
};

// The log at path (UTF-8), read as bytes, at most its last bound bytes.
// Errc::NotFound when there is no such file, Errc::Invalid when it is not a
// regular file, Errc::IO (or Permission) for any other failure to open it. A
// failure to read a later piece sets the stream's badbit, and so does the
// path coming to name another file (replaced() then says so).
Result<std::unique_ptr<LogStream>> OpenLog(const std::string& path, std::uint64_t bound = kMaxLogRead);

}  // namespace velmo::gamelog
