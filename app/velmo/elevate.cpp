/*
 * Marks and recognises a cancelled start by error code, not text.
 */
#include "velmo/elevate.h"

namespace velmo::startup {

Error Cancelled() { return Error(Errc::Cancelled, "cancelled"); }
bool IsCancelled(const Error& e) { return e.Code() == Errc::Cancelled; }

}  // namespace velmo::startup
