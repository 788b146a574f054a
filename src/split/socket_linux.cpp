/*
 * Closes an owned descriptor, or arranges beforehand for that close to reset the connection.
 */
#include <sys/socket.h>
#include <unistd.h>

#include "split/socket.h"

namespace velmo::split {

void Socket::Close() {
  if (h_ >= 0) ::close(static_cast<int>(std::exchange(h_, -1)));
}

void Socket::ResetOnClose() {
  if (h_ < 0) return;
  // Linger on with zero seconds makes close abort.
  linger lg{1, 0};
  ::setsockopt(static_cast<int>(h_), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

}  // namespace velmo::split
