// The program's version; Velmo.exe's resources read it from here too
// (app/velmo/resources.cmake).
#pragma once

namespace velmo::desktop {

// The program's version: dotted whole numbers.
inline constexpr const char* kVersion = "1.13.1";

}  // namespace velmo::desktop
