// The process's environment as UTF-8 text. Windows keeps the environment as
// wide text; it is read so, never through the ANSI code page (where a user
// name in Cyrillic would not survive the way to UTF-8).
#pragma once

#include <optional>
#include <string>

namespace velmo {

// The variable's value; "" when it is unset.
std::string EnvText(const std::string& name);
// The variable's value; nullopt when it is unset (an empty value is kept).
std::optional<std::string> EnvValue(const std::string& name);

}  // namespace velmo
