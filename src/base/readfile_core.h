// The part of ReadRegularFile that is the same on every system: what to
// read of a file once it is open and known to be regular, and the loop that
// reads it. The system adapters (readfile_linux.cpp, readfile_windows.cpp)
// open the file and read at an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/readfile.h"

namespace velmo {

// Reads up to n bytes at pos into buf; 0 at the end of the file.
using ReadAtFn = std::function<Result<std::size_t>(char* buf, std::size_t n, std::uint64_t pos)>;

// The content of the open file at path whose size was size when it was
// opened, as opt asks for it: from opt.offset, at most opt.limit bytes
// (refused or cut as opt.over says), and what is there when it shrinks
// while it is read.
Result<std::string> ReadOpenFile(std::string_view path, std::uint64_t size, const ReadOptions& opt,
                                 const ReadAtFn& readAt);

}  // namespace velmo
