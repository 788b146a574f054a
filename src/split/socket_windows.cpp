#include <winsock2.h>

#include "split/socket.h"

namespace velmo::split {

void Socket::Close() {
  if (h_ >= 0) ::closesocket(static_cast<SOCKET>(std::exchange(h_, -1)));
}

}  // namespace velmo::split
