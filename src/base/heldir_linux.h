// Folders held open, for code that runs as root and reaches files in
// folders a user can change (the per-user folder, the desktop, autostart).
// A path is walked one name at a time from "/" (or the current folder for a
// relative one), each folder opened relative to the one before without
// following a link; what is then made, replaced or removed is named relative
// to the held folder, and modes and owners are set on descriptors. So a link
// that a user plants at any level never sends a write elsewhere.
//
// A link is followed only where it lies in a folder that root alone can
// change (owned by root, writable by no group and no others, as /var/run
// in /var): an administrator put it there. Any other link on the way is
// refused with Errc::Permission and a warning in the default log.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmo {

// uid and gid of the user files are given to.
using FileOwner = std::pair<unsigned, unsigned>;

// How HeldDir::Open makes the folders missing on the way.
struct MakeMissing {
  unsigned mode = 0700;
  // Folders made are given to this user, and are made only inside a folder
  // of that user's (a missing home is not made; Errc::Permission).
  std::optional<FileOwner> owner;
  // The last folder, when it is already there and open to a group or
  // others, is narrowed to mode (it is the caller's own).
  bool narrow = false;
};

class HeldDir {
 public:
  HeldDir() = default;
  ~HeldDir();
  HeldDir(HeldDir&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  HeldDir& operator=(HeldDir&& o) noexcept;
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;

  // The folder at path, walked as above; make, when given, makes what is
  // missing. A name on the way that is not a folder is Errc::IO (ENOTDIR).
  static Result<HeldDir> Open(const std::string& path, const std::optional<MakeMissing>& make = std::nullopt);
  // The folder holding path, and path's last name.
  static Result<std::pair<HeldDir, std::string>> OpenParent(const std::string& path,
                                                            const std::optional<MakeMissing>& make = std::nullopt);

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  std::string PathOf(std::string_view name) const;

  // Opens name in this folder with flags (O_NOFOLLOW, O_CLOEXEC, O_NOCTTY
  // and O_NONBLOCK are added: a link or a FIFO in its place never catches
  // the open). The caller closes the descriptor.
  Result<int> OpenFile(const std::string& name, int flags, unsigned mode = 0600) const;
  // Puts data at name in one step: written to a new file of a temporary
  // name (O_EXCL), given mode and owner on its descriptor, flushed, renamed
  // over name, the folder flushed. Whatever lay at name (a link too) is
  // replaced, never written through.
  Result<void> Replace(const std::string& name, std::string_view data, unsigned mode,
                       const std::optional<FileOwner>& owner = std::nullopt) const;
  // Removes name (a link itself, never its target); a missing name is no
  // error.
  Result<void> Remove(const std::string& name) const;
  // Removes name with all it holds when it is a folder, by handle: no link
  // is followed, however its owner changes it meanwhile (depth at most 64).
  void RemoveAll(const std::string& name) const;
  // Renames from over to, both in this folder.
  Result<void> Rename(const std::string& from, const std::string& to) const;
  // What lies at name, not following a link.
  Result<struct stat> Stat(const std::string& name) const;
  // Flushes the folder's entries to disk.
  Result<void> Sync() const;

 private:
  HeldDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The names in the folder open at fd, but "." and "..".
std::vector<std::string> NamesIn(int fd);
// Removes name in the folder open at fd, a folder with all it holds, as
// HeldDir::RemoveAll.
void RemoveTreeAt(int fd, const std::string& name, int depth = 0);

}  // namespace velmo
