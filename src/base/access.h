// Rules on a Windows object's owner and access list, read as plain values so
// that they are tested anywhere: whether others than the administrators may
// change a folder above the install folder, and whether they may write a
// folder or file the elevated program acts on. The Windows side that reads
// an object's list into these values is base/access_windows.h.
#pragma once

#include <cstdint>
#include <vector>

namespace velmo {

// Bits of an access mask (the values of winnt.h).
namespace rights {
inline constexpr std::uint32_t kWriteData = 0x2;        // a folder: add a file
inline constexpr std::uint32_t kAppendData = 0x4;       // a folder: add a folder
inline constexpr std::uint32_t kWriteEA = 0x10;
inline constexpr std::uint32_t kDeleteChild = 0x40;
inline constexpr std::uint32_t kWriteAttributes = 0x100;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kWriteDAC = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
}  // namespace rights

// One entry of an object's access list that allows rights.
struct AccessGrant {
  bool admin = false;         // to SYSTEM, the administrators or the installer service
  std::uint32_t mask = 0;     // the rights allowed
  bool inheritOnly = false;   // for what is made below only, not the object itself
};

// True when a folder above the install folder, owned by an administrator or
// not, with these grants, lets a non-administrator move it (or what is in
// it) aside or change its rights: delete, delete-child, write-DAC,
// write-owner or a generic all/write right to anyone else, or another
// owner. Entries for what is made below only do not count here: what is
// below is checked on its own. A drive's root (root) cannot be moved: there its own delete right
// does not count.
bool OthersCanChange(bool ownerAdmin, const std::vector<AccessGrant>& grants, bool root);

// True when anyone but the administrators may write the folder or file these
// grants are of: an owner other than an administrator (an owner may always
// change the list), or a grant to anyone else of any right that writes: the
// data (a folder: adding files or folders), its extended attributes or
// attributes, deleting it or what a folder holds, its list or its owner, or
// the generic all or write rights. Entries for what is made below only
// count as well: what is made in the folder takes them up, and whoever holds
// a handle to the folder from before may make something there. Rights to
// read do not count.
bool OthersCanWrite(bool ownerAdmin, const std::vector<AccessGrant>& grants);

}  // namespace velmo
