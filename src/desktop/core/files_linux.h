// The one open behind the files the program appends to (the log, the crash
// record), shared by their Linux adapters.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmo::desktop {

// Opens path for appending, created for the owner only, and gives the
// descriptor (close-on-exec) and the file's size. It never blocks and never
// follows a link: the folder may be the user's while this program runs as
// root. A link, a file with other names (hard links) or anything but a
// regular file in its place is refused (Errc::Invalid).
Result<int> OpenAppendOnly(const std::string& path, std::uint64_t* size = nullptr);

}  // namespace velmo::desktop
