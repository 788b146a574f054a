// Starting a program for the user the program serves (base/userdirs.h). The
// program runs as root; what the user opens from it (a link, in a browser)
// must run with that user's rights, so it is started as that user: the
// account's uid, gid and groups, its own environment (the system's PATH,
// the account's HOME, USER and LOGNAME, the user's runtime folder and
// session bus when they are there) with the display and the locale kept,
// no descriptor of root's, and a session of its own without a controlling
// terminal. Nothing of root's environment goes over.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmo {

// The account a program is started as.
struct RunAs {
  unsigned Uid = 0, Gid = 0;
  std::string Name, Home;
  std::vector<unsigned> Groups;  // the supplementary groups
};

// The environment a program started as who gets; env looks the process's
// own variables up, hasRuntime tells whether /run/user/<uid> is there and
// the user's.
std::vector<std::string> EnvironmentFor(const RunAs& who,
                                        const std::function<std::optional<std::string>(const std::string&)>& env,
                                        bool hasRuntime);

// Whether /run/user/<uid> is there, a folder, and the user's.
bool HasRuntimeFolder(unsigned uid);

// What a child started with a close-on-exec report pipe said on it within
// limit: 0 once the pipe closed (the exec went through), the errno the child
// wrote when its start failed, nothing when no word came in time.
std::optional<int> ExecReport(int report, std::chrono::milliseconds limit);

// The account of uid, from the user database.
Result<RunAs> AccountOf(unsigned uid);

// Starts program (an absolute path) with args as who, or, without who, as
// this process with its own environment; either way in a new session, with
// /dev/null as its standard descriptors. It does not wait for the program,
// only for the start (an exec that fails is an error).
Result<void> StartAs(const std::optional<RunAs>& who, const std::string& program,
                     const std::vector<std::string>& args);

// Starts program as the user the program serves when it runs as root for
// one, else as itself.
Result<void> StartForUser(const std::string& program, const std::vector<std::string>& args);

}  // namespace velmo
