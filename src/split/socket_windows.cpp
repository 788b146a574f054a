#include <winsock2.h>

#include "split/socket.h"

namespace velmo::split {

void Socket::Close() {
  if (h_ >= 0) ::closesocket(static_cast<SOCKET>(std::exchange(h_, -1)));
}

// A linger of zero seconds: closesocket then aborts the connection.
void Socket::ResetOnClose() {
  if (h_ < 0) return;
  linger lg{1, 0};
  ::setsockopt(static_cast<SOCKET>(h_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

}  // namespace velmo::split
