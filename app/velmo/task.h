// The start task of the installed copy, as Task Scheduler keeps it on
// Windows, and the Windows command-line quoting the elevated relaunch uses.
// Pure functions: the Windows adapter writes and runs what they make.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmo::startup {

inline constexpr std::string_view kTaskFolder = "\\Velmo\\";

// "\Velmo\" followed by the user's security identifier.
std::string TaskName(std::string_view sid);

// "&", "<", ">", '"' and "'" as XML entities.
std::string XMLEscape(std::string_view s);

// The task's definition (UTF-8 text; it declares UTF-16, the encoding of
// the file it is written to).
std::string TaskXML(std::string_view sid, std::string_view command, std::string_view workDir);

// text as UTF-16 little-endian with a byte-order mark. Invalid UTF-8 bytes
// become U+FFFD.
std::string UTF16File(std::string_view text);

// One command line from arguments by the Windows rules: an empty argument as
// "", one with a blank or tab in double quotes, a double quote escaped with a
// backslash and the backslashes before it (or before a closing quote)
// doubled; joined by single blanks.
std::string JoinArgs(const std::vector<std::string>& args);

}  // namespace velmo::startup
