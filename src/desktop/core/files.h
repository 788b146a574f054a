// The few file operations of the log, the run mark and the crash record,
// behind a small interface so that each system has its own adapter. On
// Linux each path is reached without following a link that a user planted
// on the way (base/heldir_linux.h): the folder is the user's, the program
// root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::desktop {

// A file opened for appending, created readable by the owner only. The open
// never blocks, and anything but a regular file in its place is refused
// (Errc::Invalid).
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends all of data.
  Result<void> Write(std::string_view data);
  // The file's size when it was opened.
  std::uint64_t InitialSize() const { return initial_; }

 private:
  AppendFile(int fd, std::uint64_t size) : fd_(fd), initial_(size) {}
  int fd_ = -1;
  std::uint64_t initial_ = 0;
};

// Makes dir and its missing parents for the owner only.
Result<void> MakeDirs(const std::string& dir);
// Moves from over to, replacing it.
Result<void> RenameFile(const std::string& from, const std::string& to);
// Removes path; a missing file is no error.
Result<void> RemoveFile(const std::string& path);
// The size of path; Errc::NotFound when it does not exist.
Result<std::uint64_t> FileSize(const std::string& path);

}  // namespace velmo::desktop
