#include <unistd.h>

#include "split/socket.h"

namespace velmo::split {

void Socket::Close() {
  if (h_ >= 0) ::close(static_cast<int>(std::exchange(h_, -1)));
}

}  // namespace velmo::split
