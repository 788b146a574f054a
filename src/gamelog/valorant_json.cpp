/*
 * Binds the JSON keys to Server's fields in one template, whatever the IO.
 */
#include "base/jsonx.h"
#include "gamelog/valorant.h"

namespace velmo::gamelog {

template <class IO>
void Visit(IO& io, Server& r) {
  io("id", r.ID);
  io("city", r.City);
  io("ping", r.Ping);
}

}  // namespace velmo::gamelog

VELMO_JSON(velmo::gamelog::Server)
