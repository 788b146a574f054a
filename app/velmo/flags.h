// The command line: flags written with one or two dashes; a flag with a value
// takes it after "=" or as the next argument, a boolean flag is true when
// named and takes a value only after "=". The first argument that is not a
// flag, or "--", ends the flags.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velmo::startup {

struct Flags {
  bool uninstall = false;
  bool quiet = false;
  bool update = false;
  std::int64_t wait = 0;
  bool portable = false;
  bool debug = false;
  std::string api;  // the service's base address
};

// Parsing ended the program: the text goes to standard error and the
// program exits with code (2 for a bad command line, 0 for asked-for help).
struct FlagExit {
  int code = 2;
  std::string text;
};

// args are the arguments after the program's name.
std::variant<Flags, FlagExit> ParseFlags(const std::vector<std::string>& args);

// The usage text.
std::string Usage();

}  // namespace velmo::startup
