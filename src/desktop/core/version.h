// The program's version; Velmo.exe's resources read it from here too
// (app/velmo/resources.cmake), and a Linux program carries it in a note of
// its ELF file (version.cpp), so that the version of a program file can be
// read from the file itself (CarriedVersion).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::desktop {

// The program's version: dotted whole numbers.
inline constexpr const char* kVersion = "1.13.1";

// The note of a Linux program: its owner's name is "Velmo", its type this,
// its text the version, NUL-padded to kVersionNoteSize bytes.
inline constexpr std::uint32_t kVersionNoteType = 1;
inline constexpr std::size_t kVersionNoteSize = 32;

// The version a program file carries, as the build embeds it: the version
// note of an ELF file (64-bit, little-endian), or the fixed file version of
// a PE file's version resource, as "a.b.c.d". Errc::NotFound when the file
// carries none, Errc::Invalid when it is neither kind of program or is cut
// short.
Result<std::string> CarriedVersion(std::string_view file);

}  // namespace velmo::desktop
