// The process's environment as UTF-8 text. Windows keeps the environment as
// wide text; it is read so, never through the ANSI code page (where a user
// name in Cyrillic would not survive the way to UTF-8).
#pragma once

#include <string>

namespace velmo {

// The variable's value; "" when it is unset.
std::string EnvText(const std::string& name);

}  // namespace velmo
