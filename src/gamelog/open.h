// Opening a game's log for reading while the game goes on writing it: on
// Windows the game must still be able to append to, truncate, replace or
// remove the file while we hold it.
#pragma once

#include <istream>
#include <memory>
#include <string>

#include "base/error.h"

namespace velmo::gamelog {

// The log at path (UTF-8), read as bytes, never blocking on what stands in
// its place. Errc::NotFound when there is no such file, another code for any
// other failure to open it (Errc::Invalid: not a regular file).
Result<std::unique_ptr<std::istream>> OpenLog(const std::string& path);

}  // namespace velmo::gamelog
