// Opening a game's log for reading while the game goes on writing it. The
// log is read in pieces, each through its own short open with every kind of
// sharing, so the game can still append to, truncate, replace or remove the
// file; a FIFO or a device in its place is refused without waiting on it.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "base/error.h"

namespace velmo::gamelog {

// Never more than this much of a log is read.
inline constexpr std::uint64_t kMaxLogRead = 256ull << 20;

// The log at path (UTF-8), read as bytes, at most kMaxLogRead of it.
// Errc::NotFound when there is no such file, Errc::Invalid when it is not a
// regular file, Errc::IO (or Permission) for any other failure to open it. A
// failure to read a later piece sets the stream's badbit.
Result<std::unique_ptr<std::istream>> OpenLog(const std::string& path);

}  // namespace velmo::gamelog
