// The trace source of Linux: the kernel trace, or where it cannot be loaded
// the poll of the socket tables.
#include "base/log.h"
#include "learn/bpftrace_linux.h"
#include "learn/polltrace_linux.h"
#include "learn/trace_fallback.h"

namespace velmo::learn {

std::shared_ptr<TraceSource> NewTraceSource() {
  return WithFallback(NewBpfSource({}), NewPollSource({}), DefaultLogger());
}

}  // namespace velmo::learn
