// The installer's pure pieces: the install folder as the user typed it made
// into a sound folder, and the text handed to cmd for the delayed folder
// removal, each value quoted by cmd's rules. (The shortcuts are written
// through the shell's link object, with no script text to quote.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/access.h"
#include "base/error.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

// The installer's own files in the install folder; only these are removed.
inline constexpr const char* kInstalledExeName = "Velmo.exe";
inline constexpr const char* kAdapterLibName = "wintun.dll";

// The page's texts of a folder that cannot be used.
inline constexpr const char* kNotADiskFolder = texts::kNotADiskFolder;
inline constexpr const char* kWindowsFolder = texts::kWindowsFolder;
inline constexpr const char* kPathTooLong = texts::kPathTooLong;
inline constexpr const char* kFolderSigns = texts::kFolderSigns;

// The folder text normalised: backslashes, a drive letter, no "..", ending
// in "Velmo", outside the Windows folder, at most 180 bytes, and none of the
// signs cmd expands ("%", "!") or control characters, which the delayed
// removal could not name. Failures carry one of the texts above
// (Errc::Invalid).
Result<std::string> InstallPath(std::string_view text, std::string_view windowsDir);

// The test of the folders above the install folder: OthersCanChange of
// base/access.h.


// True when path equals base or lies below it, without regard to case; one
// trailing backslash of base is ignored; an empty base gives false.
bool UnderDir(std::string_view path, std::string_view base);

// A double-quoted cmd.exe value. cmd expands "%" (and "!" with delayed
// expansion) even inside quotes and has no way to quote a double quote, so
// a text with any of these or a control character is refused.
Result<std::string> CmdQuote(std::string_view s);

// The arguments of cmd.exe that remove, about two seconds later (when this
// process has ended), the installer's own files in folder and then the
// folder itself if that has left it empty: a user's own files stay.
Result<std::vector<std::string>> UninstallArgs(const std::string& folder);

}  // namespace velmo::desktop
