/*
 * Lists the receive counters' JSON fields once, as a template over the visitor that is handed each
 * key and member.
 */
#include "base/jsonx.h"
#include "probe/stats.h"

namespace velmo::probe {

template <class IO>
void Visit(IO& io, RecvStats& s) {
  io("replies", s.Replies);
  io("late", s.Late);
  io("unmatched", s.Unmatched);
  io("timeouts", s.Timeouts);
  io("rejected", s.Rejected, json::kOmitEmpty);
  io("errors", s.Errors, json::kOmitEmpty);
}

}  // namespace velmo::probe

VELMO_JSON(velmo::probe::RecvStats)
