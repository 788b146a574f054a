#include <cstdlib>

#include "base/environ.h"

namespace velmo {

std::string EnvText(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::optional<std::string> EnvValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace velmo
