// The errors of the Windows kernel trace's steps (trace_windows.cpp), named
// here so that their tests can build them.
#pragma once

#include "base/error.h"

namespace velmo::learn {

// The steps of a start and of the processing, by the functions they call.
enum class TraceStep { Start, Enable, Open, Process };

// "<function>: <the system's message for code> (code)": StartTrace,
// EnableTraceEx2, OpenTrace or ProcessTrace. Errc::Permission only for a
// start refused with ERROR_ACCESS_DENIED (startSession then says the rights
// are missing); Errc::Exists for ERROR_ALREADY_EXISTS, Errc::NotFound for
// ERROR_WMI_INSTANCE_NOT_FOUND, Errc::Cancelled for ERROR_CANCELLED, else
// Errc::IO.
Error TraceStepError(TraceStep step, unsigned long code);

}  // namespace velmo::learn
