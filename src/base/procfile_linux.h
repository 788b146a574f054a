// Reading a file of /proc, whose size says nothing of its content.
#pragma once

#include <cstddef>
#include <string>

namespace velmo {

// The content of a /proc file, at most limit bytes; empty when it cannot be
// opened. Reads until the end of the file, the limit or an error.
std::string ReadProcFile(const char* path, std::size_t limit);

}  // namespace velmo
