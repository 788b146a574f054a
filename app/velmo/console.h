// The side modes' lines for a user who started the program from a console
// (Windows; console_windows.cpp). The program is a window program, so it
// joins the console of the process that started it, when there is one.
#pragma once

#include <string>
#include <string_view>

namespace velmo::startup {

// utf8 as bytes of the code page (866 on a Russian console); a character
// the code page lacks becomes the system's nearest form ("<" for "«") or "?".
std::string ToCodePage(std::string_view utf8, unsigned codePage);

// One line on standard error: as wide text to a console, else (a file or a
// pipe) in the console's output code page, or the OEM code page without one.
void ConsoleLine(const std::string& line);

}  // namespace velmo::startup
