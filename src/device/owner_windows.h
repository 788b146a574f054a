// Rights for the per-user files on Windows: the current user and the system
// alone, nothing inherited from the parent folder.
#pragma once

namespace velmo::device {

// Security descriptors made once per process, for CreateDirectoryW and
// CreateFileW (cast to PSECURITY_DESCRIPTOR); nullptr when the user's SID
// cannot be read. The folder's rights pass on to what is made inside it.
void* OwnerOnlyFolder();
void* OwnerOnlyFile();

}  // namespace velmo::device
