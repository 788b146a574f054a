// The one open behind the files the program appends to (the log, the crash
// record), shared by their Windows adapters.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmo::desktop {

// Opens path for appending with every kind of sharing, created for the owner
// only, and gives the handle and the file's size. A link or another reparse
// point in its place is opened as itself, never followed, and refused; so is
// a file with other names (hard links) and anything but a file on disk
// (Errc::Invalid): the folder is the user's while this program runs with
// administrator rights.
Result<HANDLE> OpenAppendOnly(const std::string& path, std::uint64_t* size = nullptr);

}  // namespace velmo::desktop
