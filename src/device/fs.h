// The file operations the identity needs, kept small so each system gets its
// own adapter.
//
// On Linux the writers' turn is an flock on ".tmp"; a waiter whose ".tmp" was
// renamed or removed meanwhile opens the new one, and a left-over ".tmp" with
// other rights than 0600 is replaced. CreateFileDurably links the flushed
// ".tmp" to the final name, so first starts at one moment all end with the
// file that got there first. On Windows (fs_windows.cpp) ".tmp" is opened
// without sharing (that is the lock; one nobody holds is removed and made
// anew), flushed and renamed over the path through its own handle
// (FileRenameInfo), so no other writer can take it between flush and rename;
// a target still held by the previous writer for its last flush is retried
// for a few seconds. Folders and files get owner_windows.h's protected DACL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::device {

// The whole file; Errc::NotFound when it does not exist, Errc::Invalid when
// what is there is not a regular file (it is then not read).
Result<std::string> ReadFile(const std::string& path);

// Replaces path with data so that a crash leaves either the old file or the
// new one whole, never a short or empty file: missing folders are made for
// the owner only, the data goes to path + ".tmp" (created readable by the
// owner only), is flushed, renamed over path, and the folder is flushed.
// Writers of one path, in this process or others, take turns on ".tmp"
// (a lock on it, held until the rename); a ".tmp" that no writer holds is
// left over from an interrupted save and is taken over or replaced.
Result<void> WriteFileDurably(const std::string& path, std::string_view data);

// Who a file written by WriteFileDurably is for: its owner (the above), or
// the administrators alone. On Windows the latter's file is owned by the
// administrators and only they and SYSTEM may open it (base/access_windows.h),
// for a folder already made so; on Linux the two are one, the files being
// the process's user's, root for the elevated program.
enum class FileAccess { Owner, Administrators };
Result<void> WriteFileDurably(const std::string& path, std::string_view data, FileAccess access);

// As WriteFileDurably, but only when path does not exist: the file appears
// whole under its name or not at all, and when another writer's file got
// there first the answer is Errc::Exists and that file stays.
Result<void> CreateFileDurably(const std::string& path, std::string_view data);

}  // namespace velmo::device
