/*
 * Gives Candidate and Talker rows their JSON form: each Visit pairs the keys with the row's
 * fields, in the order they are written.
 */
#include "base/jsonx.h"
#include "learn/programs.h"

namespace velmo::learn {

template <class IO>
void Visit(IO& io, Candidate& r) {
  io("exe", r.Exe);
  io("name", r.Name);
  io("udp", r.UDP);
  io("tcp", r.TCP);
}

template <class IO>
void Visit(IO& io, Talker& r) {
  io("exe", r.Exe);
  io("name", r.Name);
  io("down", r.Down);
  io("up", r.Up);
}

}  // namespace velmo::learn

VELMO_JSON(velmo::learn::Candidate)
VELMO_JSON(velmo::learn::Talker)
