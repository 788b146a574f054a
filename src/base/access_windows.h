// Windows objects only the administrators write: reading an object's owner
// and access list into base/access.h's values, checking a folder or file by
// OthersCanWrite, and making (or taking over) a folder with a protected list
// for the elevated program's own files (the route record, the WebView2
// bootstrapper's run). Everything acts on the object itself: a link or a
// junction in its place is refused or removed, never followed.
#pragma once

#include <string>
#include <vector>

#include "base/access.h"
#include "base/error.h"

namespace velmo::win {

// The program's folder of the machine's own files, under ProgramData
// (%ProgramData%\Velmo): the route record, the bootstrapper's runs.
std::string MachineFolder();

// This process's user as a SID string ("S-1-5-21-..."); empty when the
// token cannot be read.
std::string CurrentUserSid();

// Whether sid (a PSID) is SYSTEM, the administrators or the installer service.
bool AdminSid(void* sid);

// The owner and the grants of a security descriptor (PSECURITY_DESCRIPTOR):
// each entry that allows rights, with whether it is an administrator's; no
// list at all is everyone's generic all.
struct ObjectRights {
  bool ownerAdmin = false;
  std::vector<AccessGrant> grants;
};
ObjectRights RightsOf(void* descriptor);

// Errc::Permission unless the object at path (folder: a folder, else a
// file; a link or junction is refused) may be written by the administrators
// alone (OthersCanWrite); Errc::NotFound when there is none.
Result<void> CheckAdminsOnly(const std::string& path, bool folder);

// Makes dir, whose parent must be there, a folder only the administrators
// write: a new one with the administrators as owner and a protected list
// (SYSTEM and the administrators, full control, passed on to what is made
// inside), given as it is made. One already there that fails
// CheckAdminsOnly (a link, junction or file in its place, a folder of
// another owner or one whose list lets others write, entries for what is
// made below included) is never taken over: it is moved aside and removed
// (RemoveForeign) and a new folder is made. Errc::Permission when what was
// there cannot go; Errc::Unsupported when the new folder does not keep the
// rights it was made with (the system keeps none there).
Result<void> MakeAdminsFolder(const std::string& dir);

// Clears the name path, in a folder only the administrators write, of what
// another left there: a link or junction itself (never its target), a file
// (a read-only one too), a folder with all it holds. The owner's rights and
// the lists of what is there do not stop it: the entry is opened with
// backup semantics under the backup, restore and take-ownership
// privileges, moved aside to a new name in the same folder (the name is
// free at once), and removed, each folder below made the administrators'
// before it is read. A folder that cannot be moved aside is left
// untouched. Ok when nothing is left at path (also when nothing was
// there); else Errc::Permission.
Result<void> RemoveForeign(const std::string& path);

// The descriptor (PSECURITY_DESCRIPTOR) of a file made in such a folder:
// the administrators as owner, SYSTEM and the administrators alone; made
// once for the process, nullptr when it cannot be made.
void* AdminsOnlyFile();
// The same for a folder, passed on to what is made inside.
void* AdminsOnlyFolder();

}  // namespace velmo::win
