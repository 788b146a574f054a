#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/strings.h"
#include "gamelog/open.h"

namespace velmo::gamelog {

Result<std::unique_ptr<std::istream>> OpenLog(const std::string& path) {
  auto f = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!f->is_open()) {
    int err = errno;
    return Fail(err == ENOENT || err == ENOTDIR ? Errc::NotFound : Errc::IO,
                Cat("open ", path, ": ", err ? std::strerror(err) : "cannot open"));
  }
  return std::unique_ptr<std::istream>(std::move(f));
}

}  // namespace velmo::gamelog
