#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "probe/packet.h"
#include "probe/random.h"

namespace velmo::probe {

Result<std::uint64_t> RandomSession() {
  std::uint8_t b[8];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errc::IO, Cat("probe: random session: ", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return GetU64(b);
}

}  // namespace velmo::probe
