#include "base/errno_linux.h"

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace velmo {

Errc FileErrc(int err) {
  if (err == ENOENT) return Errc::NotFound;
  if (err == EACCES || err == EPERM) return Errc::Permission;
  return Errc::IO;
}

Error FileError(std::string_view what, int err) { return Error(FileErrc(err), Cat(what, ": ", std::strerror(err))); }

}  // namespace velmo
