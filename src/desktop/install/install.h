// The installer's pure pieces: the install folder as the user typed it made
// into a sound folder, and the text handed to cmd for the delayed folder
// removal, each value quoted by cmd's rules. (The shortcuts are written
// through the shell's link object, with no script text to quote.)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// One entry of a folder's access list that allows rights, as the test of
// the folders above the install folder reads it.
struct AccessGrant {
  bool admin = false;         // to SYSTEM, the administrators or the installer service
  std::uint32_t mask = 0;     // the rights allowed
  bool inheritOnly = false;   // for what is made below only, not the folder itself
};

// True when a folder above the install folder, owned by an administrator or
// not, with these grants, lets a non-administrator move it (or what is in
// it) aside or change its rights: delete, delete-child, write-DAC,
// write-owner or a generic all/write right to anyone else, or another
// owner. A drive's root (root) cannot be moved: there its own delete right
// does not count.
bool OthersCanChange(bool ownerAdmin, const std::vector<AccessGrant>& grants, bool root);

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
