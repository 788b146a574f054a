// The folders of the user the program works for. The program runs with
// administrator rights; on Linux it gets them through pkexec, which starts
// it as root with root's home and names the user who asked by PKEXEC_UID.
// That user's home (from the user database), configuration and data folders
// are then the program's, and what it makes there is handed to that user.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace velmo {

struct UserDirs {
  std::string Home;    // "" when unknown
  std::string Config;  // Linux: $XDG_CONFIG_HOME, else Home/.config; Windows: %APPDATA%
  std::string Data;    // Linux: $XDG_DATA_HOME, else Home/.local/share
  // Set when the user is not the process's own (after pkexec): files made
  // in the user's folders are given to this owner.
  std::optional<std::pair<unsigned, unsigned>> Owner;  // uid, gid
};

// An entry of the user database.
struct Account {
  std::string Home;
  unsigned Uid = 0, Gid = 0;
};

// The folders from the environment (env) and the user database (lookup):
// when the process is root and PKEXEC_UID names a user of the database, that
// user's home and ownership, else HOME and no owner. XDG_CONFIG_HOME and
// XDG_DATA_HOME count when absolute.
UserDirs LinuxUserDirs(const std::function<std::optional<std::string>(const std::string&)>& env, bool root,
                       const std::function<std::optional<Account>(unsigned uid)>& lookup);

// This process's user's folders. After pkexec they are read once, and the
// first call also removes the folder variables the caller passed over from
// the process's environment, so that root's own toolkit keeps to root's
// folders; call it first thing at start-up. Otherwise they follow the
// environment.
UserDirs TheUserDirs();

// Gives path and everything below it to the user's owner, when there is
// one; links are never followed and a file with more than one name is left
// alone. The way to path is walked as base/heldir_linux.h says, and owners
// are set on descriptors. Without an owner nothing is to be done.
Result<void> HandToUser(const std::string& path);
// Makes dir and the folders missing above it. On Linux they are the user's
// alone (0700, handed to the user), dir itself, when it is there and open to
// others, is narrowed to 0700, and no link a user planted on the way is
// followed (base/heldir_linux.h).
Result<void> MakeUserDirs(const std::string& dir);
// The same for a given owner (Linux).
Result<void> HandOver(const std::string& path, unsigned uid, unsigned gid);

}  // namespace velmo
