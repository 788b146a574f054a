// The folders of the user the program works for. The program runs with
// administrator rights; on Linux it gets them through pkexec (or sudo),
// which starts it as root and names the user who asked by PKEXEC_UID (or
// SUDO_UID). That user's home, from the user database, and the folders
// .config and .local/share in it are then the program's, and what it makes
// there is handed to that user. Nothing else of the caller's environment
// names a place for root: HOME, XDG_CONFIG_HOME and the like are the
// caller's to set, so they are not read.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace velmo {

struct UserDirs {
  std::string Home;    // "" when unknown
  std::string Config;  // Linux: Home/.config (or its own $XDG_CONFIG_HOME); Windows: %APPDATA%
  std::string Data;    // Linux: Home/.local/share (or its own $XDG_DATA_HOME)
  // Set when the user is not the process's own (after pkexec): files made
  // in the user's folders are given to this owner.
  std::optional<std::pair<unsigned, unsigned>> Owner;  // uid, gid
};

// An entry of the user database.
struct Account {
  std::string Home;
  unsigned Uid = 0, Gid = 0;
};

// The folders from the environment (env) and the user database (lookup).
// When the process is root and PKEXEC_UID (else SUDO_UID) is set: the home
// of the user it names and that user as owner, or root's own home when it
// names no user of the database; no other variable counts. Otherwise HOME,
// and XDG_CONFIG_HOME and XDG_DATA_HOME when absolute.
UserDirs LinuxUserDirs(const std::function<std::optional<std::string>(const std::string&)>& env, bool root,
                       const std::function<std::optional<Account>(unsigned uid)>& lookup);

// This process's user's folders. When elevated for a user they are read
// once, and the first call also puts root's own places in the process's
// environment (HOME from the user database; the caller's XDG_* folders,
// runtime folder and TMPDIR removed), so that root's own toolkit keeps to root's
// folders; call it first thing at start-up. Otherwise they follow the
// environment.
UserDirs TheUserDirs();

// Gives path and everything below it to the user's owner, when there is
// one; links are never followed and a file with more than one name is left
// alone. The way to path is walked as base/heldir_linux.h says, and owners
// are set on descriptors. Without an owner nothing is to be done. With one,
// path must lie inside the user's home, a folder that is there and the
// user's own; anything else is Errc::Permission and nothing changes.
Result<void> HandToUser(const std::string& path);
// Makes dir and the folders missing above it. On Linux they are the user's
// alone (0700, handed to the user); dir itself and the folders directly in
// it, when they are there and open to others, are narrowed to 0700; no link
// a user planted on the way is followed (base/heldir_linux.h). For a user
// served by root, dir lies inside the user's home as for HandToUser, and a
// home that is missing is not made.
Result<void> MakeUserDirs(const std::string& dir);
// HandToUser and MakeUserDirs for the given user's folders (Linux).
Result<void> HandToUserOf(const UserDirs& user, const std::string& path);
Result<void> MakeUserDirsOf(const UserDirs& user, const std::string& dir);
// The same for a given owner (Linux).
Result<void> HandOver(const std::string& path, unsigned uid, unsigned gid);

}  // namespace velmo
